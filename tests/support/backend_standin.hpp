// The backend stand-in (sim/backend/server.py) as a child process of a test, with its request
// log and fault controls.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/json_value.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::testing {

class BackendStandIn {
 public:
  // `max_rows`: the most rows one request returns, as the hosted service's limit; 0 keeps the
  // stand-in's default, the hosted service's 1,000.
  explicit BackendStandIn(std::string key = "service-key", int max_rows = 0)
      : key_(std::move(key)) {
    SpawnOptions o;
    o.argv = {"python3", std::string(TAVRO_SIM_DIR) + "/backend/server.py",
              "--port",  "0",
              "--key",   key_,
              "--data",  data_.path()};
    if (max_rows > 0) o.argv.insert(o.argv.end(), {"--max-rows", std::to_string(max_rows)});
    o.output = OutputMode::stdout_only;
    proc_ = Process::spawn(o);
    std::string line;
    char c = 0;
    while (::read(proc_->output_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(at (http://\S+))"))) url_ = m[1];
  }
  ~BackendStandIn() {
    proc_->signal_group(SIGTERM);
    if (!proc_->wait_for(std::chrono::seconds(5))) proc_->signal_group(SIGKILL);
  }
  BackendStandIn(const BackendStandIn&) = delete;
  BackendStandIn& operator=(const BackendStandIn&) = delete;

  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }

  // Every request received since the last clear, oldest first.
  Json requests() const { return Json::parse(send("GET", "/__sim/requests").body); }
  void clear_requests() const { send("DELETE", "/__sim/requests"); }
  void fault(const Json& spec) const { send("POST", "/__sim/fault", json_text(spec)); }
  void clear_faults() const { send("DELETE", "/__sim/fault"); }

  // Setting up data with the key, outside the client under test.
  // One row at a time: a bulk insert needs every row to have the same columns.
  void insert(const std::string& table, const Json& rows) const {
    for (const auto& row : rows) {
      const auto r = send("POST", "/rest/v1/" + table, json_text(row), true, "application/json");
      if (r.status != 201) throw std::runtime_error("insert into " + table + " failed: " + r.body);
    }
    clear_requests();
  }
  void put_object(const std::string& bucket, const std::string& name, const std::string& bytes,
                  const std::string& type = "image/png") const {
    const auto r = send("POST", "/storage/v1/object/" + bucket + "/" + name, bytes, true, type,
                        {{"x-upsert", "true"}});
    if (r.status != 200) throw std::runtime_error("upload of " + name + " failed: " + r.body);
    clear_requests();
  }
  // Builds a release of a small fake bundle and stores it with latest.json (sim/backend/
  // releases.py); answers {"path", "size", "sha256", "manifest"}.
  Json publish_release(const Json& request) const {
    const auto r = send("POST", "/__sim/release", json_text(request));
    if (r.status != 200) throw std::runtime_error("release failed: " + r.body);
    return Json::parse(r.body);
  }
  HttpResponse get_object(const std::string& bucket, const std::string& name) const {
    auto r = send("GET", "/storage/v1/object/" + bucket + "/" + name, "", true);
    clear_requests();
    return r;
  }

 private:
  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "", bool with_key = false,
                    const std::string& type = "", const Headers& extra = {}) const {
    HttpRequest req;
    req.method = method;
    req.url = url_ + path;
    if (!body.empty()) req.body = body;
    if (with_key) req.headers = {{"apikey", key_}, {"Authorization", "Bearer " + key_}};
    if (!type.empty()) req.headers.emplace_back("Content-Type", type);
    req.headers.insert(req.headers.end(), extra.begin(), extra.end());
    return http_request(req);
  }

  std::string key_;
  TempDir data_;
  std::shared_ptr<Process> proc_;
  std::string url_;
};

}  // namespace tavro::testing
