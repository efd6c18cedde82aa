// The tests' notification service (support/notification_service.cpp) started as a child, its
// output lines read as they come: "ready" once it owns the name on the session bus, then one
// JSON object per notification it was handed. Another program (a real notification daemon) can
// be started the same way, its output read alike.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace tavro::testing {

struct ServiceOptions {
  bool click = false;        // invoke each notification's "default" action, as a user's click does
  bool markup = false;       // advertise "body-markup"
  std::string refuse_first;  // when not empty: answer the first notification with this error
};

class NotificationListener {
 public:
  explicit NotificationListener(ServiceOptions service = {})
      : NotificationListener(service_argv(service)) {}
  explicit NotificationListener(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    proc_ = Process::spawn(options);
    reader_ = std::thread([this] {
      read_lines(*proc_, [this](std::string&& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
      });
    });
  }
  ~NotificationListener() {
    proc_->signal_group(SIGTERM);
    proc_->wait();
    reader_.join();
  }
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  // Every line that has come so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The `n`th line (from 0), waiting for it up to 20 s; empty when none came.
  std::string line(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() > n; });
    return lines_.size() > n ? lines_[n] : "";
  }

 private:
  static std::vector<std::string> service_argv(ServiceOptions service) {
    std::vector<std::string> argv = {TAVRO_NOTIFICATION_SERVICE};
    if (service.click) argv.push_back("--click");
    if (service.markup) argv.push_back("--markup");
    if (!service.refuse_first.empty()) {
      argv.insert(argv.end(), {"--refuse-first", service.refuse_first});
    }
    return argv;
  }

  std::shared_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace tavro::testing
