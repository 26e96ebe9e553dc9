/*
 * Runs a hand-driven main loop for tests. Other threads post jobs and schedule timers under one
 * mutex, and the test thread runs them through runOneReady, which drain, runUntil and advance
 * call. Posted jobs always go before timers. With a manual clock, time moves only in advance().
 */
#include "platform/testing/TestMainLoop.h"

namespace platform {

TestMainLoop::TestMainLoop(bool manualClock)
    : manual_(manualClock), mainThread_(std::this_thread::get_id()), manualNow_(Clock::now()) {
    setCurrent(this);
}

TestMainLoop::~TestMainLoop() { retire(); }

void TestMainLoop::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

bool TestMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

MainExecutor::Clock::time_point TestMainLoop::now() const {
    if (!manual_) return Clock::now();
    std::lock_guard lock(mutex_);
    return manualNow_;
}

MainExecutor::TimerId TestMainLoop::scheduleAfter(std::chrono::nanoseconds delay, Job job) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        // In manual mode the lateness is added to the due time: manualNow_ T, late_ 10 ms and
        // delay 5 ms give T+15 ms. Real-clock timers ignore late_.
        Clock::time_point base = manual_ ? manualNow_ + late_ : Clock::now();
        timers_[id] = Timer{base + delay, std::move(job)};
    }
    wake_.notify_all();
    return id;
}

void TestMainLoop::cancelTimer(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

bool TestMainLoop::runOneReady() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        } else {
            Clock::time_point now = manual_ ? manualNow_ : Clock::now();
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                // The earliest due time wins; on equal times the strict < keeps the lower id, so
                // ties fire in scheduling order.
                if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) due = it;
            }
            if (due == timers_.end()) return false;
            job = std::move(due->second.job);
            timers_.erase(due);
        }
    }
    // Runs outside the lock, so the job may post or schedule without deadlocking.
    job();
    return true;
}

int TestMainLoop::drain() {
    int count = 0;
    while (runOneReady()) ++count;
    return count;
}

bool TestMainLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (runOneReady()) continue;
        if (predicate()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        auto wakeAt = deadline;
        if (!manual_) {
            // A manual clock never passes a deadline by waiting, so its timers do not shorten the
            // sleep.
            for (const auto& [id, timer] : timers_) wakeAt = std::min(wakeAt, timer.due);
        }
        // Short slices as well, since predicates may depend on other threads' state.
        wakeAt = std::min(wakeAt, Clock::now() + std::chrono::milliseconds(5));
        wake_.wait_until(lock, wakeAt, [this] { return !jobs_.empty(); });
    }
}

void TestMainLoop::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

void TestMainLoop::advance(std::chrono::nanoseconds by) {
    Clock::time_point target;
    {
        std::lock_guard lock(mutex_);
        target = manualNow_ + by;
    }
    drain();
    for (;;) {
        // Steps to the earliest timer due at or before the target, or else to the target. A
        // past-due time leaves manualNow_ where it is. Example: advance(100 ms) with timers at +30
        // and +70 fires at +30, then +70, then reaches +100.
        Clock::time_point next = target;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
            if (next > manualNow_) manualNow_ = next;
        }
        drain();
        std::lock_guard lock(mutex_);
        // Stops only when nothing is due and no job is queued, so timers that fired jobs schedule
        // within the span also run.
        if (manualNow_ >= target) {
            bool due = false;
            for (const auto& [id, timer] : timers_) due = due || timer.due <= manualNow_;
            if (!due && jobs_.empty()) break;
        }
    }
}

}  // namespace platform
