#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// A back-end's device-change handler: called on the back-end's own thread, one call at a time,
// and replaced so that no call of the old handler is under way once Replace returns, unless
// Replace is called from that very call.
class DeviceChangeNotifier
{
public:
    void Replace(std::function<void()> handler, bool onCallingThread)
    {
        auto replacement = std::make_shared<const std::function<void()>>(std::move(handler));
        std::shared_ptr<const std::function<void()>> replaced;
        std::unique_lock lock(m_mutex);
        replaced = std::exchange(m_handler, std::move(replacement));
        if (!onCallingThread)
        {
            const uint64_t begun = m_callsBegun;
            m_callEnded.wait(lock, [&] { return m_callsEnded >= begun; });
        }
        lock.unlock();
        // Destroyed outside the lock: what the handler holds may use the back-end as it goes.
    }

    void Notify()
    {
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_handler || !*m_handler)
            {
                return;
            }
            handler = m_handler;
            ++m_callsBegun;
        }
        (*handler)();
        handler.reset();
        std::lock_guard lock(m_mutex);
        ++m_callsEnded;
        m_callEnded.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_callEnded;
    std::shared_ptr<const std::function<void()>> m_handler;
    uint64_t m_callsBegun = 0;
    uint64_t m_callsEnded = 0;
};
