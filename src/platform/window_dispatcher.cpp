/*
 * Turns the page's bridge messages and its scheme requests into answers off the main thread, and
 * hands each answer back through the RunOnMain callback the toolkit supplies. Both message and
 * request go through settle_on_own_thread, which runs the work on a detached thread and puts a
 * fixed failure answer in place of any exception. answer computes the same page answer on the
 * calling thread. answer_page_request checks the address against PAGE_ORIGIN, then asks the
 * window's request handler, then falls back to the page's folder.
 */
#include "platform/window_dispatcher.hpp"

#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "platform/page_files.hpp"

namespace tavro {

namespace {

// Runs `work` on a thread of its own and hands its answer, or `on_failure` when it throws, to
// `deliver` on the main thread. Every call settles: without a thread it settles here at once.
template <class Answer>
void settle_on_own_thread(std::function<Answer()> work, Answer on_failure,
                          std::function<void(Answer)> deliver,
                          const WindowDispatcher::RunOnMain& run_on_main) {
  // hand_back holds its own copies of deliver and run_on_main, so once the thread starts it needs
  // nothing from the caller's frame.
  auto hand_back = [deliver, run_on_main](Answer answer) {
    // The answer (a picture of the screen, perhaps) is moved, never copied, on its way.
    auto held = std::make_shared<Answer>(std::move(answer));
    run_on_main([deliver, held] { deliver(std::move(*held)); });
  };
  try {
    std::thread([work = std::move(work), on_failure, hand_back] {
      // Answer must be default-constructible for this slot.
      Answer answer;
      try {
        answer = work();
      } catch (...) {
        answer = on_failure;
      }
      hand_back(std::move(answer));
    }).detach();
  } catch (...) {
    // Reached when std::thread throws because no thread can be started; deliver then runs here, on
    // the calling thread, without run_on_main.
    deliver(std::move(on_failure));
  }
}

std::string page_failure(const std::string& file) {
  return "The page file " + file + " could not be read.";
}

PageAnswer answer_page_request(const std::string& folder, const std::string& page_name,
                               const PageRequestHandler& on_request, const std::string& address) {
  const std::string origin = PAGE_ORIGIN;
  if (address.compare(0, origin.size(), origin) != 0 || address.size() == origin.size() ||
      address[origin.size()] != '/') {
    return {{404, "text/plain; charset=utf-8", {}, "not found"}, {}};
  }
  ServerRequest request;
  request.method = "GET";
  request.target = address.substr(origin.size());
  if (on_request) {
    // A handler that returns no response leaves the address to the page's folder.
    if (auto response = on_request(request)) return {std::move(*response), {}};
  }
  PageAnswer answer{page_file_response(folder, request.target), {}};
  // Only a 404 for the page file itself becomes a failure; any other missing file stays an
  // ordinary 404 response.
  if (answer.response.status == 404 && decoded_path(request.target) == "/" + page_name) {
    answer.failure = page_failure((std::filesystem::path(folder) / page_name).string());
  }
  return answer;
}

}  // namespace

// The page path is split once: "ui/index.html" gives folder "ui" and page name "index.html".
WindowDispatcher::WindowDispatcher(const WindowConfig& config, MessageHandler on_message,
                                   RunOnMain run_on_main)
    : folder_(std::filesystem::path(config.page_path).parent_path().string()),
      page_name_(std::filesystem::path(config.page_path).filename().string()),
      on_message_(std::move(on_message)),
      on_request_(config.page_requests),
      run_on_main_(std::move(run_on_main)) {}

void WindowDispatcher::message(std::string text,
                               std::function<void(const std::string&)> reply) const {
  // The handler is copied so the thread never reaches back into this dispatcher.
  MessageHandler handler = on_message_;
  settle_on_own_thread<std::string>(
      [handler, text = std::move(text)] { return handler(text); }, BRIDGE_FAILURE_REPLY,
      [reply = std::move(reply)](std::string answer) { reply(answer); }, run_on_main_);
}

void WindowDispatcher::request(std::string address, std::function<void(PageAnswer)> respond) const {
  const PageAnswer failed{{500, "text/plain; charset=utf-8", {}, "the request failed"}, {}};
  settle_on_own_thread<PageAnswer>(
      // Copies, not `this`: the call may outlast the window.
      [folder = folder_, page = page_name_, handler = on_request_, address = std::move(address)] {
        return answer_page_request(folder, page, handler, address);
      },
      failed, std::move(respond), run_on_main_);
}

PageAnswer WindowDispatcher::answer(const std::string& address) const {
  return answer_page_request(folder_, page_name_, on_request_, address);
}

std::string WindowDispatcher::page_address() const {
  return std::string(PAGE_ORIGIN) + "/" + page_name_;
}

// The prefix includes the '/', so the bare origin with nothing after it is refused here too.
bool WindowDispatcher::may_show(std::string_view address) {
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return address.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace tavro
