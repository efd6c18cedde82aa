// The live preview's two paths on the simulated WebDriverAgent, through the bridge as the window
// calls it (answer_window_message: the message in, the answer's JSON text out). Figures are
// printed, never asserted:
//  1. the stream (get_stream_frame long polls, one after another as the page makes them) at 10
//     and 30 fps with frames of about 100 KB: the stream's own rate beside the rate answers
//     bring new frames, the latency from a frame's sending to its answer, the program's CPU and
//     the screenshots WebDriverAgent was asked for meanwhile; beside it, capture_screenshot
//     paced at the same rates with pictures of the same size;
//  2. a full-size picture: capture_screenshot of a 2 MB PNG beside a direct fetch and JSON
//     parse of the same endpoint and beside the fetch alone, interleaved, then where the
//     bridge's time goes; and a 2 MB stream frame through get_stream_frame beside a bare
//     reader of the same stream (cut by Content-Length, Base64-encoded, nothing more);
//  3. the same full-size pictures through tavro-serve's HTTP, as a browser's page gets them,
//     all fetched by one Python client (frame_peer.py): GET /frame of the stream picture the
//     program holds beside a plain server (Python's http.server) of the same bytes, and
//     capture_screenshot beside the client's own fetch and JSON parse of the screenshot; each
//     with its MB/s, so the peers show how near loopback's speed they are.
// On a virtual machine fresh memory is dear: a figure moves with what the allocator had at
// hand, so read medians of a few runs, and the peers measured beside them.
// The program reads WebDriverAgent at the fixed forwarded ports (8100, 9100): the simulated one
// listens there, so this holds the phone_ports lock. Frames carry their send time (the sim's
// wall clock, this machine's too), so a frame's latency includes its trip over loopback.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/rig.hpp"
#include "base/text.hpp"
#include "bridge/operations.hpp"
#include "core/api.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "supervision/preview.hpp"
#include "support/sim_rig.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavro;

namespace {

constexpr size_t FRAME_BYTES = 100'000;
constexpr size_t FULL_BYTES = 2'000'000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The simulated WebDriverAgent alone (sim/rig/wda.py), on the program's ports, until destroyed.
class Wda {
 public:
  Wda(double fps, size_t frame_bytes, size_t screenshot_bytes) {
    SpawnOptions o =
        testing::sim_wda({"--fps", std::to_string(fps), "--frame-bytes",
                          std::to_string(frame_bytes), "--screenshot-bytes",
                          std::to_string(screenshot_bytes), "--width", "120", "--height", "260"});
    o.output = OutputMode::merged;
    o.input = SpawnOptions::Input::pipe;
    process_ = Process::spawn(o);
    std::string line;
    char c = 0;
    while (::read(process_->output_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.find("serving") == std::string::npos) {
      std::fprintf(stderr, "the simulated WebDriverAgent did not start: %s\n", line.c_str());
      std::exit(1);
    }
  }
  ~Wda() {
    process_->write_stdin_and_close("");
    if (!process_->wait_for(std::chrono::seconds(5))) {
      process_->signal_group(SIGKILL);
      process_->wait();
    }
  }
  Wda(const Wda&) = delete;
  Wda& operator=(const Wda&) = delete;

  // How many screenshots it has been asked for.
  static int64_t screenshots() {
    HttpRequest req;
    req.url = "http://localhost:" + std::to_string(WDA_PORT) + "/sim/requests";
    return Json::parse(http_request(req).body)["value"]["screenshot"].get<int64_t>();
  }

 private:
  std::shared_ptr<Process> process_;
};

// A fresh program: an Api over an empty temporary home.
struct Program {
  std::string home;
  std::unique_ptr<Api> api;
  Program() {
    std::string pattern = (fs::temp_directory_path() / "tavro-stream-bench-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    api = std::make_unique<Api>(home + "/.tavro_control.json", home, SupervisionTimings{},
                                std::vector<uint16_t>{0});
  }
  ~Program() {
    api.reset();
    fs::remove_all(home);
  }
  std::string call(const std::string& name, const std::string& args = "") {
    return answer_window_message(*api, "{\"name\":\"" + name + "\",\"args\":[" + args + "]}");
  }
};

// The send time and number a stream frame's comment carries, read from the start of an answer's
// data URI (or of the bare JPEG when `encoded` is false).
struct Stamp {
  int64_t sent_ns = 0;
  int64_t number = -1;
};
Stamp stamp_of(std::string_view data, bool encoded) {
  std::string head;
  if (encoded) {
    const size_t at = data.find("base64,");
    if (at == std::string_view::npos) return {};
    head = base64_decode(data.substr(at + 7, 64));
  } else {
    head = std::string(data.substr(0, 48));
  }
  const size_t tag = head.find("tavro-sent ");
  if (tag == std::string::npos) return {};
  Stamp s;
  std::sscanf(head.c_str() + tag + 11, "%ld %ld", &s.sent_ns, &s.number);
  return s;
}

int64_t seq_of(const std::string& answer) {
  const size_t at = answer.find("\"seq\":");
  return at == std::string::npos ? -1 : std::strtoll(answer.c_str() + at + 6, nullptr, 10);
}

struct StreamRun {
  std::vector<double> latency_ms;
  std::vector<Stamp> stamps;
  double answer_span_s = 0;
  double cpu_pct = 0;
  int64_t screenshots = 0;
  std::string error;
};

// get_stream_frame long polls back to back for `seconds`, after the first frame came.
StreamRun run_stream(Program& program, double seconds) {
  StreamRun run;
  int64_t after = 0;
  for (int i = 0; i < 20 && after <= 0; ++i) after = seq_of(program.call("get_stream_frame", "0"));
  const int64_t shots = Wda::screenshots();
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  Clock::time_point first{}, last{};
  while (ms_between(start, Clock::now()) < seconds * 1000) {
    const std::string answer = program.call("get_stream_frame", std::to_string(after));
    const int64_t now = wall_ns();
    const Stamp s = stamp_of(answer, true);
    if (s.number < 0) {
      if (answer.find("\"ok\":false") != std::string::npos) run.error = answer;
      continue;
    }
    last = Clock::now();
    if (run.stamps.empty()) first = last;
    run.stamps.push_back(s);
    run.latency_ms.push_back(static_cast<double>(now - s.sent_ns) / 1e6);
    after = seq_of(answer);
  }
  run.cpu_pct = 100 * (cpu_seconds() - cpu) / (ms_between(start, Clock::now()) / 1000);
  run.answer_span_s = ms_between(first, last) / 1000;
  run.screenshots = Wda::screenshots() - shots;
  return run;
}

void print_stream(double fps, const StreamRun& run) {
  if (run.stamps.size() < 2) {
    std::printf("  stream  %4.0f fps: no frames (%s)\n", fps, run.error.c_str());
    return;
  }
  const Stamp& a = run.stamps.front();
  const Stamp& b = run.stamps.back();
  const double sent_rate =
      static_cast<double>(b.number - a.number) / (static_cast<double>(b.sent_ns - a.sent_ns) / 1e9);
  const double delivered = static_cast<double>(run.stamps.size() - 1) / run.answer_span_s;
  const int64_t missed = b.number - a.number + 1 - static_cast<int64_t>(run.stamps.size());
  std::printf(
      "  stream      %4.0f fps: stream %5.1f fps | delivered %5.1f fps (%ld missed) | "
      "latency median %6.2f ms p95 %6.2f ms | CPU %5.1f %% | screenshots asked %ld\n",
      fps, sent_rate, delivered, missed, quantile(run.latency_ms, 0.5),
      quantile(run.latency_ms, 0.95), run.cpu_pct, run.screenshots);
}

// capture_screenshot paced at `fps` for `seconds`: achieved rate, call time, CPU.
void screenshots_at(Program& program, double fps, double seconds) {
  for (int i = 0; i < 6; ++i) program.call("capture_screenshot");  // the sim makes its pictures
  std::vector<double> took;
  int failed = 0;
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  Clock::time_point first{}, last{};  // the first and last answers
  for (int i = 0; ms_between(start, Clock::now()) < seconds * 1000; ++i) {
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / fps)));
    const auto t = Clock::now();
    const std::string answer = program.call("capture_screenshot");
    last = Clock::now();
    if (i == 0) first = last;
    took.push_back(ms_between(t, last));
    if (answer.find("\"ok\":true") == std::string::npos) ++failed;
  }
  const double wall = ms_between(start, Clock::now()) / 1000;
  const double achieved = static_cast<double>(took.size() - 1) / (ms_between(first, last) / 1000);
  std::printf(
      "  screenshot  %4.0f fps: achieved %5.1f fps (%d failed) | call median %6.2f ms p95 "
      "%6.2f ms | CPU %5.1f %%\n",
      fps, achieved, failed, quantile(took, 0.5), quantile(took, 0.95),
      100 * (cpu_seconds() - cpu) / wall);
}

void preview_rates() {
  std::printf("1. the preview at 10 and 30 fps, pictures of %zu bytes\n", FRAME_BYTES);
  for (const double fps : {10.0, 30.0}) {
    Wda wda(fps, FRAME_BYTES, FRAME_BYTES);
    {
      Program program;
      print_stream(fps, run_stream(program, 6));
    }
    Program program;
    screenshots_at(program, fps, 6);
  }
}

HttpRequest screenshot_request() {
  HttpRequest req;
  req.url = screenshot_url();
  return req;
}

// The peer: the same endpoint fetched and parsed as JSON, nothing more.
void direct_screenshot() {
  const HttpResponse r = http_request(screenshot_request());
  const Json answer = Json::parse(r.body);
  if (answer["value"].get_ref<const std::string&>().size() < FULL_BYTES) std::exit(1);
}

template <typename Step>
void timed(std::vector<double>& into, const Step& step) {
  const auto t = Clock::now();
  step();
  into.push_back(ms_between(t, Clock::now()));
}

void print_beside(const char* how, const std::vector<double>& bridge,
                  const std::vector<double>& direct, const std::vector<double>& fetch) {
  const double b = quantile(bridge, 0.5);
  std::printf(
      "    %-11s bridge median %6.2f ms (p95 %6.2f) | direct fetch + JSON parse %6.2f ms (p95 "
      "%6.2f) | fetch alone %6.2f ms | ratio to direct %.2f, to the fetch alone %.2f\n",
      how, b, quantile(bridge, 0.95), quantile(direct, 0.5), quantile(direct, 0.95),
      quantile(fetch, 0.5), b / quantile(direct, 0.5), b / quantile(fetch, 0.5));
}

void screenshot_stages();

void full_size_screenshot(Program& program) {
  for (int i = 0; i < 6; ++i) direct_screenshot();  // the sim makes its pictures
  std::vector<double> bridge, direct, fetch;
  size_t answer_size = 0;
  const auto bridge_call = [&] { answer_size = program.call("capture_screenshot").size(); };
  const auto fetch_alone = [] { http_request(screenshot_request()); };
  for (int i = 0; i < 30; ++i) {
    timed(bridge, bridge_call);
    timed(direct, direct_screenshot);
    timed(fetch, fetch_alone);
  }
  std::printf("  capture_screenshot, answer of %zu bytes, 30 runs of each\n", answer_size);
  print_beside("interleaved", bridge, direct, fetch);
  // Each path run alone shows it with the memory its own last run left, as a preview loop runs.
  for (auto* v : {&bridge, &direct, &fetch}) v->clear();
  for (int i = 0; i < 30; ++i) timed(bridge, bridge_call);
  for (int i = 0; i < 30; ++i) timed(direct, direct_screenshot);
  for (int i = 0; i < 30; ++i) timed(fetch, fetch_alone);
  print_beside("in a row", bridge, direct, fetch);
  screenshot_stages();
}

// Where the bridge's time goes: capture_wda_screenshot beside its fetch alone (with its idle
// watch), then each step on one fetched answer, beside a parse into a tree and nlohmann's own
// dump, which is what the steps did before they kept the Base64 whole.
void screenshot_stages() {
  const std::string body = http_request(screenshot_request()).body;
  std::vector<double> capture, fetch, check, tree, read, answer, dumped;
  volatile size_t sink = 0;  // what the steps give, so that none is dropped as unused
  HttpRequest watched = screenshot_request();
  watched.idle_timeout = std::chrono::milliseconds(2500);
  for (int i = 0; i < 15; ++i) {
    timed(capture, [] { capture_wda_screenshot(); });
    timed(fetch, [&] { http_request(watched); });
    timed(check, [&] { sink = is_valid_utf8(body); });
    timed(tree, [&] { sink = Json::parse(body).size(); });
    Json result = {{"ok", true}};
    timed(read, [&] { result["frame"] = frame_from_answer(body); });
    timed(answer, [&] { sink = json_text(result).size(); });
    timed(dumped,
          [&] { sink = result.dump(-1, ' ', false, Json::error_handler_t::replace).size(); });
  }
  std::printf(
      "    stages (medians): capture_wda_screenshot %5.2f ms, its fetch alone %5.2f ms | on one "
      "answer: UTF-8 check %5.2f ms, a parse into a tree %5.2f ms, frame_from_answer %5.2f ms, "
      "json_text of the result %5.2f ms (nlohmann's dump of it %5.2f ms)\n",
      quantile(capture, 0.5), quantile(fetch, 0.5), quantile(check, 0.5), quantile(tree, 0.5),
      quantile(read, 0.5), quantile(answer, 0.5), quantile(dumped, 0.5));
}

// A bare reader of the stream: the pictures cut out by their Content-Length and Base64-encoded,
// as little as a reader can do; `count` frames' latencies from sending to encoded.
std::vector<double> bare_stream_reader(int count) {
  std::vector<double> latency;
  std::string buffer;
  HttpRequest req;
  req.url = mjpeg_url();
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = std::chrono::seconds(5);
  HttpStream stream;
  stream.on_head = [](const HttpResponse&) { return true; };
  stream.on_chunk = [&](std::string_view chunk) {
    buffer.append(chunk);
    for (;;) {
      const size_t field = buffer.find("Content-Length: ");
      const size_t body = buffer.find("\r\n\r\n", field);
      if (field == std::string::npos || body == std::string::npos) return;
      const size_t length = std::strtoul(buffer.c_str() + field + 16, nullptr, 10);
      if (buffer.size() < body + 4 + length) return;
      const std::string uri = "data:image/jpeg;base64," +
                              base64_encode(std::string_view(buffer).substr(body + 4, length));
      latency.push_back(static_cast<double>(wall_ns() - stamp_of(uri, true).sent_ns) / 1e6);
      buffer.erase(0, body + 4 + length);
      if (static_cast<int>(latency.size()) >= count) throw std::runtime_error("enough");
    }
  };
  try {
    http_stream(req, stream);
  } catch (const std::runtime_error&) {
  }
  return latency;
}

void full_size_stream() {
  Wda wda(4, FULL_BYTES, 0);
  StreamRun run;
  {
    Program program;
    run = run_stream(program, 6);
  }
  const std::vector<double> bare = bare_stream_reader(24);
  std::printf(
      "  get_stream_frame, frames of %zu bytes at 4 fps: bridge latency median %6.2f ms (p95 "
      "%6.2f, %zu frames) | bare reader median %6.2f ms (p95 %6.2f) | ratio %.2f\n",
      FULL_BYTES, quantile(run.latency_ms, 0.5), quantile(run.latency_ms, 0.95),
      run.latency_ms.size(), quantile(bare, 0.5), quantile(bare, 0.95),
      quantile(run.latency_ms, 0.5) / quantile(bare, 0.5));
}

// tavro-serve on a free port and a fresh home, until destroyed.
class Serve {
 public:
  Serve() {
    std::string pattern = (fs::temp_directory_path() / "tavro-frame-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    SpawnOptions o;
    o.argv = {TAVRO_SERVE_BIN, "--port", "0", "--token", token, "--proxy-ports", "0"};
    o.extra_env = {{"HOME", home_}};
    o.output = OutputMode::merged;
    process_ = Process::spawn(o);
    std::string line;
    char c = 0;
    while (::read(process_->output_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const size_t at = line.find("http://");
    const size_t hash = line.find("/#token=");
    if (at == std::string::npos || hash == std::string::npos) {
      std::fprintf(stderr, "tavro-serve did not start: %s\n", line.c_str());
      std::exit(1);
    }
    base = line.substr(at, hash - at);
  }
  ~Serve() {
    process_->signal_group(SIGTERM);
    if (!process_->wait_for(std::chrono::seconds(10))) {
      process_->signal_group(SIGKILL);
      process_->wait();
    }
    fs::remove_all(home_);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  const std::string token = "bench-token";
  std::string base;

  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::shared_ptr<Process> process_;
};

// The peers keep the memory they free (glibc hands a freed picture's pages back to the system,
// and the next picture then faults in fresh ones: on a virtual machine that alone is tens of
// milliseconds, which would make them slow peers rather than loopback's speed).
constexpr const char* PEER_MALLOC =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=268435456";

void over_http() {
  std::printf("3. through tavro-serve's HTTP, one Python client for all, pictures of %zu bytes\n",
              FULL_BYTES);
  Wda wda(2, FULL_BYTES, FULL_BYTES);
  Serve serve;
  // The stream picture the program holds, once the stream is open; saved for the plain peer.
  HttpRequest req;
  req.url = serve.base + "/frame?after=0";
  req.headers = {{"Authorization", "Bearer " + serve.token}};
  HttpResponse held;
  for (int i = 0; i < 50 && held.status != 200; ++i) held = http_request(req);
  if (held.status != 200) {
    std::printf("  no picture from /frame: HTTP %ld %s\n", static_cast<long>(held.status),
                held.body.c_str());
    return;
  }
  const std::string picture = serve.home() + "/picture.jpg";
  write_file_atomic(picture, held.body);
  const CommandResult peer = run_command({"env", PEER_MALLOC, "python3", TAVRO_FRAME_PEER,
                                          serve.base, serve.token, screenshot_url(), picture},
                                         std::chrono::minutes(5));
  std::printf("%s", peer.output.c_str());
}

}  // namespace

// With an argument, only the part of that name: "rates", "screenshot", "stream" or "http".
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "rates") preview_rates();
  if (only.empty() || only == "screenshot" || only == "stream") {
    std::printf("2. full-size pictures\n");
  }
  if (only.empty() || only == "screenshot") {
    Wda wda(1, 0, FULL_BYTES);
    Program program;
    full_size_screenshot(program);
  }
  if (only.empty() || only == "stream") full_size_stream();
  if (only.empty() || only == "http") over_http();
  return 0;
}
