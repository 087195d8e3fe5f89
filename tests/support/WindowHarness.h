#pragma once

// The updater window without a display: its logic on a window thread of our own, the
// recording view, the in-process back-end and, usually, the simulated pedal.

#include "app/CV2xUpdatorDlg.h"
#include "app/EventLoop.h"
#include "app/RunRecorder.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestTimings.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

struct WindowHarness
{
    struct Options
    {
        bool pedal = true;
        std::string behaviour;
        std::chrono::milliseconds pedalRestartDelay{50};
        UpdateTimings timings = TestTimings();
        std::span<const uint8_t> package = SyntheticPackage();
        // When given, the window's runs are recorded there, as the programs record theirs.
        RunHistory* history = nullptr;
        // The view's pause runs out only when the test fires it.
        bool holdPause = false;
    };

    WindowHarness() : WindowHarness(Options{}) {}

    explicit WindowHarness(const Options& options)
        : view(&loop, options.holdPause), app(lockDirectory.Path()),
          windowThread([this] { loop.Run(); })
    {
        if (options.pedal)
        {
            PedalBehaviour behaviour;
            std::string error;
            EXPECT_TRUE(ParsePedalBehaviour(options.behaviour, behaviour, error)) << error;
            pedal = std::make_unique<MemoryPedal>(backend, behaviour, MemoryPedal::kDefaultName,
                                                  options.pedalRestartDelay);
        }
        app.TakeInstanceNumber();
        if (options.history != nullptr)
        {
            recorder = std::make_unique<RunRecorder>(view, *options.history, "updater-test",
                                                     PackageSource{"synthetic", options.package});
        }
        OnWindow(
            [&]
            {
                window = std::make_unique<CV2xUpdatorDlg>(
                    backend, recorder ? static_cast<IUpdaterView&>(*recorder) : view, app,
                    options.package, options.timings);
                if (recorder)
                {
                    recorder->Watch(*window);
                }
                window->OnInitDialog();
            });
    }

    ~WindowHarness()
    {
        Close();
        loop.Quit(0);
        windowThread.join();
        pedal.reset();
    }

    // Closes the window as the close box would and destroys it, as the program does next.
    void Close()
    {
        OnWindow(
            [&]
            {
                if (window)
                {
                    window->OnDestroy();
                    window.reset();
                }
            });
    }

    // Runs a call on the window thread and returns when it has run.
    template <typename Call> void OnWindow(Call call)
    {
        std::promise<void> done;
        loop.Post(
            [&]
            {
                call();
                done.set_value();
            });
        done.get_future().wait();
    }

    void Execute()
    {
        OnWindow([&] { window->OnExecute(); });
    }

    // Waits until `count` runs have ended in all.
    bool WaitForRunEnds(int count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return view.WaitFor(
            [count](const std::vector<std::string>& events)
            {
                return std::count_if(events.begin(), events.end(),
                                     [](const std::string& e)
                                     { return e.rfind("run ended", 0) == 0; }) >= count;
            },
            limit);
    }

    EventLoop loop;
    RecordingView view;
    MemoryMidiBackend backend;
    std::unique_ptr<MemoryPedal> pedal;
    TempDirectory lockDirectory;
    ZI2rAzavizeVed app;
    std::unique_ptr<RunRecorder> recorder;
    std::unique_ptr<CV2xUpdatorDlg> window;
    std::thread windowThread;
};
