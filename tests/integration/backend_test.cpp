// The backend operations against the backend stand-in: the exact requests on the wire, and
// what the user sees when the service refuses, stalls, breaks off or cannot be reached.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "backend/behaviour_config.hpp"
#include "backend/daily_counts.hpp"
#include "backend/supabase_client.hpp"
#include "base/base64.hpp"
#include "base/time.hpp"
#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "support/backend_standin.hpp"
#include "support/socket_client.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::BackendStandIn;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// The storage bucket names, which also appear in the expected paths, e.g.
// /storage/v1/object/sign/tavro-ad-screenshots.
constexpr const char* kShots = "tavro-ad-screenshots";
constexpr const char* kNiche = "tavro-reference-niche";
constexpr const char* kOther = "tavro-reference-other";

class Backend : public ::testing::Test {
 protected:
  explicit Backend(int max_rows = 0) : standin("service-key", max_rows) {}

  BackendStandIn standin;
  TempDir home;
  // This default initialiser reads home, which works only because home is declared above tools;
  // members are initialised in the order they are declared.
  std::string tools = home / "tools";
  std::unique_ptr<Api> api;

  void SetUp() override {
    // The URL is written with a trailing slash, yet the expected paths below start with a single
    // /rest/v1, so the client must not double the slash.
    write_text(tools + "/tavro.env", "TAVRO_SUPABASE_URL=" + standin.url() +
                                         "/\nTAVRO_SUPABASE_KEY=" + standin.key() +
                                         "\nANTHROPIC_API_KEY=a\n");
    api = std::make_unique<Api>(home / ".tavro_control.json", home.path(), SupervisionTimings{},
                                std::vector<uint16_t>{0});
    // Points the Api's tools folder at tools, so it reads the tavro.env written just above.
    call("save_app_settings", {{{"tavro_dir", tools}}});
    // Drops whatever the setup itself sent, so a test's first wire() shows only that test's
    // requests.
    standin.clear_requests();
  }

  // The arguments as a list, so that call(name, {x}) passes one argument x whatever x is
  // (a braced Json of one Json is that Json itself to clang, a list of it to GCC).
  Json call(const std::string& name, std::vector<Json> args = {}) {
    // Only the operation's result is kept; the arguments travel as a JSON array, one element per
    // entry of args.
    return call_operation(*api, name, Json(std::move(args))).result;
  }

  // The requests since the last look, as {method, path, query, body}; checks the key headers
  // of each on the way.
  Json wire() {
    Json out = Json::array();
    for (const auto& r : standin.requests()) {
      // Every request must carry the key twice, as apikey and as a Bearer authorization header; a
      // request that misses either fails the test here.
      EXPECT_EQ(r["headers"].value("apikey", ""), standin.key()) << r["path"];
      EXPECT_EQ(r["headers"].value("authorization", ""), "Bearer " + standin.key());
      // An empty body becomes null, so an expectation built by req() without a body matches it;
      // any other body is kept as its raw string.
      Json body = r["body"].get<std::string>().empty() ? Json(nullptr) : Json(r["body"]);
      // JSON bodies are parsed, so expected bodies are compared as values and key order does not
      // matter.
      if (r["headers"].value("content-type", "") == "application/json") {
        body = Json::parse(r["body"].get<std::string>());
      }
      out.push_back(
          {{"method", r["method"]}, {"path", r["path"]}, {"query", r["query"]}, {"body", body}});
      // last_headers is never cleared within a test, so its indices count from the test's first
      // wire() and back() is the header set of the latest request.
      last_headers.push_back(r["headers"]);
    }
    // Clearing after each look means the next wire() sees only the requests sent after this one.
    standin.clear_requests();
    return out;
  }
  std::vector<Json> last_headers;

  // The body defaults to null to match what wire() gives for an empty body.
  static Json req(const char* method, const std::string& path, const std::string& query = "",
                  Json body = nullptr) {
    return {{"method", method}, {"path", path}, {"query", query}, {"body", body}};
  }
};

TEST_F(Backend, CountsAdsCodesAndTheUsedMark) {
  standin.insert("tavro_codes", Json::array({{{"id", 7}, {"code", "#ABCDEFGH"}, {"used", true}}}));
  const Json counts = call("get_dashboard_counts");
  // Both counts are read through the count requests checked below, not by fetching rows.
  EXPECT_EQ(counts, (Json{{"ads_today", 0}, {"codes_today", 1}, {"ok", true}}));
  const Json counting = wire();
  ASSERT_EQ(counting.size(), 2U);
  // Ads are counted from a UTC start of day onwards: found_at=gte. followed by a stamp whose ':'
  // is encoded as %3A and whose "+00:00" is encoded as %2B00%3A00, then select=id.
  const std::regex today(R"(found_at=gte\.\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d%2B00%3A00&select=id)");
  EXPECT_TRUE(std::regex_match(counting[0]["query"].get<std::string>(), today)) << counting[0];
  const std::string ads_query = counting[0]["query"];
  // "found_at=" is 9 characters long, so this keeps "gte.<stamp>" up to the '&'; the codes count
  // must use the same bound under captured_at.
  const std::string since = ads_query.substr(9, ads_query.find('&') - 9);
  EXPECT_EQ(counting[1], req("GET", "/rest/v1/tavro_codes", "captured_at=" + since + "&select=id"));
  // Each count asks the service for an exact total and for one row at most (range 0-0), so no rows
  // are downloaded.
  for (const auto& h : last_headers) {
    EXPECT_EQ(h["prefer"], "count=exact");
    EXPECT_EQ(h["range"], "0-0");
    EXPECT_EQ(h["range-unit"], "items");
  }

  // In order: no filter; a non-empty string that turns the suspicious filter on; an offset of 0,
  // which is left out; " 200 " trimmed to offset=200; and -5, which is dropped.
  call("get_ads", {false});
  call("get_ads", {"yes"});
  call("get_ads", {false, 0});
  call("get_ads", {true, " 200 "});
  call("get_ads", {false, -5});
  call("get_codes");
  EXPECT_EQ(call("set_code_used", {7, 0}), ok_result());
  // Ads are always read newest first, 100 at a time; codes are read 200 at a time; set_code_used
  // sends the 0 as used=false in a PATCH on the row with id 7.
  EXPECT_EQ(wire(),
            (Json{req("GET", "/rest/v1/tavro_ads", "select=%2A&order=found_at.desc&limit=100"),
                  req("GET", "/rest/v1/tavro_ads",
                      "select=%2A&order=found_at.desc&limit=100&suspicious=eq.true"),
                  req("GET", "/rest/v1/tavro_ads", "select=%2A&order=found_at.desc&limit=100"),
                  req("GET", "/rest/v1/tavro_ads",
                      "select=%2A&order=found_at.desc&limit=100&suspicious=eq.true&offset=200"),
                  req("GET", "/rest/v1/tavro_ads", "select=%2A&order=found_at.desc&limit=100"),
                  req("GET", "/rest/v1/tavro_codes", "select=%2A&order=captured_at.desc&limit=200"),
                  req("PATCH", "/rest/v1/tavro_codes", "id=eq.7", {{"used", false}})}));
  // The PATCH asks for no row back.
  EXPECT_EQ(last_headers.back()["prefer"], "return=minimal");
  EXPECT_EQ(call("get_codes")["codes"][0]["used"], false);
  // An offset that is not a number fails as a ValueError and is reported in the error text.
  EXPECT_EQ(call("get_ads", {false, "many"})["error"].get<std::string>().rfind("ValueError: ", 0),
            0U);
}

TEST_F(Backend, AdScreenshotsAreSignedInOneRequest) {
  for (const char* p : {"shots/a.png", "c/1.png", "c/2.png", "c/3.png"})
    standin.put_object(kShots, p, "PNG-" + std::string(p));
  // The stored forms cover each case: leading slashes, a full https link, a path with no object
  // behind it, and a list that mixes storage paths with an http link.
  standin.insert(
      "tavro_ads",
      Json::array(
          {{{"id", 1}, {"found_at", "2025-03-04T00:00:00Z"}, {"screenshot_url", "//shots/a.png"}},
           {{"id", 2},
            {"found_at", "2025-03-03T00:00:00Z"},
            {"screenshot_url", "https://cdn/x.png"}},
           {{"id", 3}, {"found_at", "2025-03-02T00:00:00Z"}, {"screenshot_url", "/missing/p.png"}},
           {{"id", 4},
            {"found_at", "2025-03-01T00:00:00Z"},
            {"screenshot_urls", {"c/1.png", "http://x/2.png", "/c/3.png", "c/2.png"}}}}));
  // A null suspicious flag reads all ads, like false.
  const Json ads = call("get_ads", {nullptr})["ads"];
  const Json w = wire();
  ASSERT_EQ(w.size(), 2U);
  // All storage paths from every row go into one sign request, in row order and with leading
  // slashes stripped; links that already have a scheme are left out.
  EXPECT_EQ(w[1],
            req("POST", "/storage/v1/object/sign/tavro-ad-screenshots", "",
                {{"expiresIn", 3600},
                 {"paths", {"shots/a.png", "missing/p.png", "c/1.png", "c/3.png", "c/2.png"}}}));
  const std::string signed_prefix = standin.url() + "/storage/v1/object/sign/tavro-ad-screenshots/";
  EXPECT_EQ(
      ads[0]["screenshot_url"].get<std::string>().rfind(signed_prefix + "shots/a.png?token=", 0),
      0U);
  EXPECT_EQ(ads[1]["screenshot_url"], "https://cdn/x.png");
  // The sign answer names no link for this path, so the value stays as stored.
  EXPECT_EQ(ads[2]["screenshot_url"], "/missing/p.png") << "unsigned paths stay as stored";
  const Json slides = ads[3]["screenshot_urls"];
  EXPECT_EQ(slides[0].get<std::string>().rfind(signed_prefix + "c/1.png?token=", 0), 0U);
  EXPECT_EQ(slides[1], "http://x/2.png");
  EXPECT_EQ(slides[2].get<std::string>().rfind(signed_prefix + "c/3.png?token=", 0), 0U);
  EXPECT_EQ(slides[3].get<std::string>().rfind(signed_prefix + "c/2.png?token=", 0), 0U);

  HttpRequest fetch;
  fetch.url = ads[0]["screenshot_url"];
  EXPECT_EQ(http_request(fetch).body, "PNG-shots/a.png") << "a signed link serves the bytes";

  // When signing fails the read still succeeds, and every URL stays as stored.
  standin.fault({{"match", "/storage/v1/object/sign/"}, {"mode", "status"}, {"status", 500}});
  const Json unsigned_ads = call("get_ads", {false});
  EXPECT_EQ(unsigned_ads["ok"], true);
  EXPECT_EQ(unsigned_ads["ads"][0]["screenshot_url"], "//shots/a.png");
}

TEST_F(Backend, DeletingAdsRemovesTheirScreenshotsFirst) {
  for (const char* p : {"s/shared.png", "s/own.png"}) standin.put_object(kShots, p, "x");
  standin.insert(
      "tavro_ads",
      Json::array({{{"id", 12}, {"screenshot_url", "s/shared.png"}},
                   {{"id", 13}, {"screenshot_urls", {"/s/shared.png", "s/own.png", "s/gone.png"}}},
                   {{"id", 14}}}));
  // A null selection, an empty list and a list of blank ids all stop before any request.
  for (const Json& none : {Json(nullptr), Json::array(), Json::array({" ", ""})}) {
    EXPECT_EQ(call("delete_ads", Json::array({none})), error_result("No ads selected."));
  }
  EXPECT_TRUE(wire().empty());

  ::testing::internal::CaptureStdout();
  // " 13 " is trimmed, "" is dropped, and the stray quote is taken out of "1\"3", which becomes 13
  // again; the query below lists 13 twice, so duplicate ids are not removed.
  const Json summary = call("delete_ads", {{12, " 13 ", "", "1\"3"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // deleted is 3, the number of ids sent, although only rows 12 and 13 exist; the paths
  // "s/shared.png" (stored twice, once as "/s/shared.png"), "s/own.png" and "s/gone.png" make 3
  // images, and s/gone.png has no object behind it, so 2 are deleted and 1 fails.
  EXPECT_EQ(summary, (Json{{"deleted", 3},
                           {"images_deleted", 2},
                           {"images_failed", 1},
                           {"image_count", 3},
                           {"ok", true}}));
  EXPECT_EQ(out,
            "[delete_ads] 1 of 3 screenshot object(s) could not be removed (already gone or "
            "permissions) \u2014 rows deleted anyway.\n");
  // The ids go out percent-encoded as in.("12","13","13").
  const std::string in = "id=in.%28%2212%22%2C%2213%22%2C%2213%22%29";
  // First the rows are read, paged from offset 0, to find their screenshots; then the objects are
  // removed; then the rows themselves are deleted.
  EXPECT_EQ(
      wire(),
      (Json{req("GET", "/rest/v1/tavro_ads",
                "select=id%2Cscreenshot_url%2Cscreenshot_urls&" + in + "&order=id.asc&offset=0"),
            req("DELETE", "/storage/v1/object/tavro-ad-screenshots", "",
                {{"prefixes", {"s/shared.png", "s/own.png", "s/gone.png"}}}),
            req("DELETE", "/rest/v1/tavro_ads", in)}));
  EXPECT_EQ(last_headers.back()["prefer"], "return=minimal");
  // Only row 14, which was not selected, is left.
  EXPECT_EQ(call("get_ads", {false})["ads"].size(), 1U);
}

// Settings' "Test connection": one question, every outcome in words, nothing raised.
TEST_F(Backend, TheConnectionTestSaysWhatTheBackendAnswered) {
  standin.insert("tavro_ads", Json::array({{{"id", 1}}, {{"id", 2}}}));
  // A working backend is described in words, with the number of stored ads taken from an exact
  // count.
  EXPECT_EQ(call("test_backend_connection"),
            (Json{{"ok", true},
                  {"answered", true},
                  {"said", "The backend answered and accepted the key: 2 ads stored."}}));

  // Nothing listens on this port, so a request to it cannot connect.
  const uint16_t closed = testing::free_port();
  const struct {
    std::string url;
    std::string key;
    Json fault;
    std::string said;
  } cases[] = {
      {standin.url(), "wrong-key", nullptr,
       "The backend refused the key (HTTP 401). Check TAVRO_SUPABASE_KEY: it must be the "
       "project's service key."},
      {standin.url(),
       standin.key(),
       {{"match", "/rest/v1/tavro_ads"}, {"mode", "status"}, {"status", 404}},
       "The backend answered, but holds no ads table (HTTP 404). Check TAVRO_SUPABASE_URL names "
       "the rig's project."},
      {"http://127.0.0.1:" + std::to_string(closed), standin.key(), nullptr,
       "The backend could not be reached at http://127.0.0.1:" + std::to_string(closed) + " ("},
  };
  // Each case rewrites tavro.env and reloads it with recheck_env; every failure still comes back
  // as ok with answered false, and the explanation is in "said".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    standin.clear_faults();
    if (!c.fault.is_null()) standin.fault(c.fault);
    write_text(tools + "/tavro.env", "TAVRO_SUPABASE_URL=" + c.url + "\nTAVRO_SUPABASE_KEY=" +
                                         c.key + "\nANTHROPIC_API_KEY=a\n");
    call("recheck_env");
    const Json answer = call("test_backend_connection");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["answered"], false);
    // A prefix match, because the unreachable message goes on after "(" with the system's error
    // text.
    EXPECT_EQ(answer["said"].get<std::string>().rfind(c.said, 0), 0U) << answer["said"];
  }
  standin.clear_faults();
  write_text(tools + "/tavro.env", "");
  call("recheck_env");
  // Without keys the test reports the env_missing code instead of asking the service.
  EXPECT_EQ(call("test_backend_connection")["code"], "env_missing");
}

// The status keeps what the backend last answered to whatever asked it, for the sidebar and for
// the views that explain a failed read; a reload with the same address and key keeps it, new keys
// start again from "unknown".
TEST_F(Backend, TheStatusKeepsTheBackendsLastAnswer) {
  const auto seen = [&] { return call("get_status")["backend"]; };
  // Before any request the state is "unknown", with no time.
  EXPECT_EQ(seen(), (Json{{"state", "unknown"}, {"at", nullptr}}));

  const uint16_t closed = testing::free_port();
  const struct {
    std::string url;
    std::string key;
    Json fault;
    std::string state;
  } cases[] = {
      {standin.url(), standin.key(), nullptr, "ok"},
      {standin.url(), "wrong-key", nullptr, "key_refused"},
      {standin.url(),
       standin.key(),
       {{"match", "/rest/v1/tavro_ads"}, {"mode", "status"}, {"status", 404}},
       "no_table"},
      {standin.url(),
       standin.key(),
       {{"match", "/rest/v1/tavro_ads"}, {"mode", "status"}, {"status", 502}},
       "error"},
      {"http://127.0.0.1:" + std::to_string(closed), standin.key(), nullptr, "unreachable"},
  };
  // Each case reads the Ads view once; the state must name that answer: a refused key, a 404 as a
  // missing table, another HTTP failure such as 502 as "error", and no connection as
  // "unreachable".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    standin.clear_faults();
    if (!c.fault.is_null()) standin.fault(c.fault);
    write_text(tools + "/tavro.env", "TAVRO_SUPABASE_URL=" + c.url + "\nTAVRO_SUPABASE_KEY=" +
                                         c.key + "\nANTHROPIC_API_KEY=a\n");
    call("recheck_env");
    const double before = now_seconds();
    call("get_ads", {false});  // the Ads view's read
    const Json backend = seen();
    EXPECT_EQ(backend["state"], c.state);
    // Compared with the second before the read was sent, rounded down, so a time kept in whole
    // seconds still passes.
    EXPECT_GE(backend["at"].get<double>(), std::floor(before));
  }
  standin.clear_faults();
  // The same keys again: the last answer stands until another comes.
  call("recheck_env");
  EXPECT_EQ(seen()["state"], "unreachable");
  write_text(tools + "/tavro.env", "TAVRO_SUPABASE_URL=" + standin.url() + "\nTAVRO_SUPABASE_KEY=" +
                                       standin.key() + "\nANTHROPIC_API_KEY=a\n");
  call("recheck_env");
  // Another address or key resets the state to unknown.
  EXPECT_EQ(seen(), (Json{{"state", "unknown"}, {"at", nullptr}}));
  // A request's own fault (a missing object in storage) is still an answer that took the key.
  call("get_ads", {false});
  // The move fails on storage, yet the service answered with the key accepted, so the state stays
  // "ok".
  EXPECT_EQ(call("move_reference", {kNiche, kOther, "gone.png"})["ok"], false);
  EXPECT_EQ(seen()["state"], "ok");
}

// The hosted service returns at most its row limit per request (1,000; 3 here): what reads "all
// rows" must not stop there.
class BackendRowLimit : public Backend {
 protected:
  // A row cap of 3 means seven rows take three pages to read.
  BackendRowLimit() : Backend(3) {}
};

TEST_F(BackendRowLimit, CountsAndDeletionsGoPastTheRowLimit) {
  Json ads = Json::array();
  for (int id = 1; id <= 7; ++id) {
    const std::string shot = "s/" + std::to_string(id) + ".png";
    standin.put_object(kShots, shot, "x");
    ads.push_back({{"id", id}, {"screenshot_url", shot}});
  }
  standin.insert("tavro_ads", ads);
  // The count is 7 although any one answer holds at most 3 rows, because the count comes from the
  // service's exact total.
  EXPECT_EQ(call("get_flows")["stages"]["ad_finder"]["count"], 7);

  ::testing::internal::CaptureStdout();
  // Reading the rows of six ids takes two pages of 3, so the deletion must follow the offsets past
  // the first page.
  const Json summary = call("delete_ads", {{1, 2, 3, 4, 5, 6}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary, (Json{{"deleted", 6},
                           {"images_deleted", 6},
                           {"images_failed", 0},
                           {"image_count", 6},
                           {"ok", true}}));
  for (int id = 1; id <= 6; ++id) {
    EXPECT_EQ(standin.get_object(kShots, "s/" + std::to_string(id) + ".png").status, 400) << id;
  }
  EXPECT_EQ(standin.get_object(kShots, "s/7.png").status, 200);
  EXPECT_EQ(call("get_flows")["stages"]["ad_finder"]["count"], 1);
}

// A stamp `hours` after a "YYYY-MM-DDTHH:MM:SS+00:00" stamp, in the same form.
std::string hours_after(const std::string& stamp, int hours) {
  // Zeroed first, so the fields strptime does not set, tm_isdst among them, are 0.
  std::tm tm{};
  // The format stops at the seconds, so the "+00:00" suffix is not parsed; timegm then treats the
  // fields as UTC.
  strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // Negative hours go back: "2025-03-01T00:00:00+00:00" with -1 gives "2025-02-28T23:00:00+00:00".
  const std::time_t t = timegm(&tm) + hours * 3600;
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

TEST_F(BackendRowLimit, DailyCountsAreExactAndDaysThatAreOverAreAskedOnce) {
  // Three local days, oldest first, so days[2] is today; each has a date and UTC start and end
  // stamps.
  const auto days = local_days(3, std::time(nullptr));
  Json ads = Json::array();
  // Five ads in one day is more than the row cap of 3, so the day's count is right only if it is
  // an exact count.
  for (int i = 0; i < 5; ++i) ads.push_back({{"found_at", hours_after(days[1].start_utc, 2 + i)}});
  ads.push_back({{"found_at", days[2].start_utc}});  // the first instant of today is today's
  ads.push_back({{"found_at", hours_after(days[0].start_utc, -1)}});  // before the window
  standin.insert("tavro_ads", ads);
  // Both codes fall on days[0]: one at its first instant and one an hour before days[1] starts.
  standin.insert(
      "tavro_codes",
      Json::array({{{"code", "#AAAAAAAA"}, {"captured_at", days[0].start_utc}},
                   {{"code", "#BBBBBBBB"}, {"captured_at", hours_after(days[1].start_utc, -1)}}}));
  const Json expected = {{"ok", true},
                         {"days",
                          {{{"date", days[0].date}, {"ads", 0}, {"codes", 2}},
                           {{"date", days[1].date}, {"ads", 5}, {"codes", 0}},
                           {{"date", days[2].date}, {"ads", 1}, {"codes", 0}}}}};
  EXPECT_EQ(call("get_daily_counts", {3}), expected);
  const Json first = wire();
  // Three days times two tables makes six count requests.
  ASSERT_EQ(first.size(), 6U);
  for (const auto& r : first) {
    // Each bound ends in an encoded "+00:00" followed by another parameter, so the bounds are
    // written with the UTC offset.
    EXPECT_NE(r["query"].get<std::string>().find("%2B00%3A00&"), std::string::npos) << r;
    EXPECT_EQ(r["method"], "GET");
  }
  for (const auto& h : last_headers) EXPECT_EQ(h["prefer"], "count=exact");

  // Days that are over are kept: the next call asks for today alone.
  standin.insert("tavro_ads", Json::array({{{"found_at", hours_after(days[2].start_utc, 1)}}}));
  Json again = expected;
  again["days"][2]["ads"] = 2;
  EXPECT_EQ(call("get_daily_counts", {3}), again);
  // The two counts go out side by side, in either order.
  std::set<std::string> asked;
  for (const auto& r : wire())
    asked.insert(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  // The query this test expects for today's count in one table: the start of today inclusive, the
  // end of today exclusive, and select=id.
  const auto today = [&](const std::string& table, const std::string& column) {
    return "/rest/v1/" + table + "?" +
           form_encode({{column, "gte." + days[2].start_utc},
                        {column, "lt." + days[2].end_utc},
                        {"select", "id"}});
  };
  EXPECT_EQ(asked, (std::set<std::string>{today("tavro_ads", "found_at"),
                                          today("tavro_codes", "captured_at")}));

  // What was kept for another backend is not used.
  Json kept = Json::parse(slurp(home / ".tavro_control.json"))["daily_counts"];
  EXPECT_EQ(kept["backend"], standin.url());
  EXPECT_EQ(kept["days"].size(), 2U);
  // The stored entry now names another backend, so it is ignored and all three days are asked
  // again: six requests.
  kept["backend"] = "https://elsewhere.example";
  api->store().set_flag("daily_counts", kept);
  EXPECT_EQ(call("get_daily_counts", {3}), again);
  EXPECT_EQ(wire().size(), 6U);

  // A count of 0, a count of 91 and a non-number are refused.
  for (const Json& days_asked : {Json(0), Json(91), Json("many")}) {
    EXPECT_EQ(call("get_daily_counts", {days_asked})["ok"], false) << days_asked;
  }
  // Without an argument the window is 30 days.
  EXPECT_EQ(call("get_daily_counts")["days"].size(), 30U);
}

TEST_F(Backend, DeletionWhenStorageOrTheTableRefuses) {
  standin.put_object(kShots, "a.png", "x");
  standin.insert("tavro_ads", Json::array({{{"id", 1}, {"screenshot_url", "a.png"}}, {{"id", 2}}}));
  // Only the storage DELETE fails; the row is deleted anyway and the failure is counted in
  // images_failed.
  standin.fault({{"match", "/storage/v1/object/tavro-ad-screenshots"},
                 {"method", "DELETE"},
                 {"mode", "status"},
                 {"status", 500}});
  ::testing::internal::CaptureStdout();
  const Json summary = call("delete_ads", {{1}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary["images_failed"], 1);
  EXPECT_EQ(summary["images_deleted"], 0);
  EXPECT_EQ(call("get_ads", {false})["ads"].size(), 1U) << "the row went anyway";

  standin.put_object(kShots, "b.png", "x");
  standin.insert("tavro_ads", Json::array({{{"id", 3}, {"screenshot_url", "b.png"}}}));
  // Screenshots are removed before rows, so when the row DELETE fails the screenshot is already
  // gone; the error carries the status, the path and the body.
  standin.fault({{"match", "/rest/v1/tavro_ads"},
                 {"method", "DELETE"},
                 {"mode", "status"},
                 {"status", 503},
                 {"body", "row deletion refused"}});
  EXPECT_EQ(call("delete_ads", {{3}}),
            error_result("HTTP 503 on /rest/v1/tavro_ads: row deletion refused"));
  EXPECT_EQ(standin.get_object(kShots, "b.png").status, 400) << "the screenshot is already gone";

  // When the first read of the rows fails, nothing after it is sent, so both rows (2 and 3)
  // remain.
  standin.fault(
      {{"match", "/rest/v1/tavro_ads"}, {"method", "GET"}, {"mode", "status"}, {"status", 500}});
  EXPECT_EQ(call("delete_ads", {{3}})["ok"], false);
  EXPECT_EQ(call("get_ads", {false})["ads"].size(), 2U) << "a failed read deletes nothing";
}

TEST_F(Backend, BehaviourConfigIsConvertedCheckedAndWritten) {
  // With no stored row, config is null; defaults holds 25 entries.
  EXPECT_EQ(call("get_config")["config"], nullptr);
  EXPECT_EQ(call("get_config")["defaults"].size(), 25U);
  wire();
  // The values are checked before anything is sent, so a dwell_min above dwell_max sends no
  // request.
  EXPECT_EQ(call("save_config", {{{"dwell_min", 10}, {"dwell_max", 9}}}),
            error_result("dwell_min must be \u2264 dwell_max (10.0 > 9.0)"));
  EXPECT_TRUE(wire().empty());
  // 31.5 is written as 32, the unknown key x is dropped, and id 1 is added to every body.
  EXPECT_EQ(
      call("save_config", {{{"like_niche_ads", "false"}, {"swipe_jitter_px", 31.5}, {"x", 1}}}),
      ok_result());
  // An empty object still writes the row, with only its id.
  EXPECT_EQ(call("save_config", {Json::object()}), ok_result());
  EXPECT_EQ(wire(), (Json{req("POST", "/rest/v1/tavro_config", "",
                              {{"swipe_jitter_px", 32}, {"like_niche_ads", true}, {"id", 1}}),
                          req("POST", "/rest/v1/tavro_config", "", {{"id", 1}})}));
  // The POST is an upsert that merges with the existing row and asks for no row back.
  EXPECT_EQ(last_headers.back()["prefer"], "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(call("get_config")["config"]["swipe_jitter_px"], 32);
  wire();
  // A reset writes every default, with id 1, in a single request.
  const Json reset = call("reset_config");
  EXPECT_EQ(reset["config"], config_defaults());
  Json body = config_defaults();
  body["id"] = 1;
  EXPECT_EQ(wire(), Json::array({req("POST", "/rest/v1/tavro_config", "", body)}));
  EXPECT_EQ(call("get_config")["config"]["like_niche_ads"], false);
}

TEST_F(Backend, ReferenceSetsUploadListMoveAndDelete) {
  // The bytes start with the PNG signature.
  const std::string png = "\x89PNG\r\n\x1a\nfake image bytes";
  EXPECT_EQ(call("upload_reference",
                 {kNiche, "my photo (1).png", "data:image/png;base64," + base64_encode(png)}),
            ok_result());
  EXPECT_EQ(call("upload_reference", {kNiche, "caf\xc3\xa9.PNG", base64_encode(png)}), ok_result());
  const Json uploads = wire();
  // Characters outside a safe set become underscores: "my photo (1).png" gives "my_photo__1_.png",
  // and the two UTF-8 bytes of é give a single "_" in "caf_.PNG".
  EXPECT_EQ(uploads[0]["path"], "/storage/v1/object/tavro-reference-niche/my_photo__1_.png");
  EXPECT_EQ(uploads[1]["path"], "/storage/v1/object/tavro-reference-niche/caf_.PNG");
  // The content type is image/png for .png and for .PNG alike, and uploads overwrite an object of
  // the same name.
  EXPECT_EQ(last_headers[0]["content-type"], "image/png");
  EXPECT_EQ(last_headers[0]["x-upsert"], "true");
  EXPECT_EQ(last_headers[1]["content-type"], "image/png");
  EXPECT_EQ(standin.get_object(kNiche, "my_photo__1_.png").body, png);
  EXPECT_EQ(standin.get_object(kNiche, "caf_.PNG").body, png) << "data URL and bare Base64 agree";
  // A data URL with an empty payload is refused.
  EXPECT_EQ(call("upload_reference", {kNiche, "x.png", "data:,abc"})["ok"], false);

  const Json files = call("list_references", {kNiche})["files"];
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0]["size"], png.size());
  EXPECT_EQ(files[0]["url"].get<std::string>().rfind(standin.url() + "/storage/v1/object/sign/", 0),
            0U);
  const Json listing = wire();
  // Listing asks for up to 200 objects, newest first, then signs the files it found in one more
  // request.
  EXPECT_EQ(listing[0], req("POST", "/storage/v1/object/list/tavro-reference-niche", "",
                            {{"prefix", ""},
                             {"limit", 200},
                             {"sortBy", {{"column", "created_at"}, {"order", "desc"}}}}));
  EXPECT_EQ(listing[1]["path"], "/storage/v1/object/sign/tavro-reference-niche");
  EXPECT_EQ(call("list_references", {kOther})["files"], Json::array());
  // With no files there is nothing to sign, so only the list request is sent.
  EXPECT_EQ(wire().size(), 1U) << "an empty set needs no signing";

  // Moves: into a set of four is fine, into a full one is refused, within one set never.
  for (int i = 0; i < 4; ++i) standin.put_object(kOther, "o" + std::to_string(i) + ".png", "x");
  // The target set holds 4 files, so a fifth is still allowed.
  EXPECT_EQ(call("move_reference", {kNiche, kOther, "my_photo__1_.png"}), ok_result());
  const Json move = wire();
  EXPECT_EQ(move.back(),
            req("DELETE", "/storage/v1/object/tavro-reference-niche/my_photo__1_.png"));
  // The move reads the source object (the GET), writes the copy, and deletes the source last.
  EXPECT_EQ(move[move.size() - 3]["method"], "GET");
  EXPECT_EQ(standin.get_object(kOther, "my_photo__1_.png").body, png);
  // Five files make the set full, so the move is refused.
  EXPECT_EQ(call("move_reference", {kNiche, kOther, "caf_.PNG"}),
            error_result("That set is full (5). Delete one there first."));
  EXPECT_EQ(call("move_reference", {kOther, kOther, "x"}), error_result("Already in that set."));
  EXPECT_EQ(call("delete_reference", {kNiche, "caf_.PNG"}), ok_result());
  EXPECT_EQ(call("list_references", {kNiche})["files"], Json::array());
  // The full check comes before the file is read, so even a missing file gets the "full" answer.
  EXPECT_EQ(call("move_reference", {kNiche, kOther, "gone.png"})["error"],
            "That set is full (5). Delete one there first.");
  EXPECT_EQ(call("delete_reference", {kOther, "o0.png"}), ok_result());
  EXPECT_EQ(call("move_reference", {kNiche, kOther, "gone.png"})["error"],
            "HTTP 400 downloading gone.png");
}

TEST_F(Backend, FailuresReachTheUserAsTheirText) {
  // A key the service refuses.
  Supabase wrong_key(standin.url(), "not-the-key");
  try {
    wrong_key.get_codes();
    FAIL();
  } catch (const SupabaseError& e) {
    // The client itself throws SupabaseError: the message names the status and the path, then the
    // service's text.
    EXPECT_EQ(std::string(e.what()).rfind("HTTP 401 on /rest/v1/tavro_codes: ", 0), 0U) << e.what();
    EXPECT_NE(std::string(e.what()).find("Invalid API key"), std::string::npos);
  }
  // A long error body is cut to 300 characters; a query written into the path shows.
  standin.fault({{"match", "/rest/v1/tavro_ads"},
                 {"mode", "status"},
                 {"status", 500},
                 {"body", std::string(1000, 'e')}});
  // get_flows reports a failed count as null instead of failing as a whole.
  EXPECT_EQ(call("get_flows")["stages"]["ad_finder"]["count"], nullptr);
  standin.fault({{"match", "/rest/v1/tavro_codes"},
                 {"mode", "status"},
                 {"status", 500},
                 {"body", std::string(1000, 'e')}});
  // The 1000-character error body is cut to its first 300 characters.
  EXPECT_EQ(call("get_codes"),
            error_result("HTTP 500 on /rest/v1/tavro_codes: " + std::string(300, 'e')));
  // This client waits 800 ms, well under the 5-second stall below.
  Supabase sb(standin.url(), standin.key(), std::chrono::milliseconds(800));
  standin.fault(
      {{"match", "/rest/v1/tavro_codes"}, {"mode", "status"}, {"status", 404}, {"body", ""}});
  try {
    sb.request({"GET", "/rest/v1/tavro_codes?select=id"});
    FAIL();
  } catch (const SupabaseError& e) {
    // The path in the message keeps its query, and an empty body leaves nothing after ": ".
    EXPECT_STREQ(e.what(), "HTTP 404 on /rest/v1/tavro_codes?select=id: ");
  }
  // 201 and 204 with empty or blank bodies are null.
  standin.fault(
      {{"match", "/rest/v1/tavro_codes"}, {"mode", "status"}, {"status", 201}, {"body", " \n "}});
  // A success with a blank body gives null instead of a parse error.
  EXPECT_EQ(sb.request({"GET", "/rest/v1/tavro_codes"}), nullptr);
  // A 2xx answer that is not JSON is a general failure, not a backend one.
  standin.fault({{"match", "/rest/v1/tavro_codes"}, {"mode", "non_json"}});
  // A success whose body is not JSON fails as a ValueError, not as a SupabaseError.
  const Json not_json = call("get_codes");
  EXPECT_EQ(not_json["error"].get<std::string>().rfind("ValueError: ", 0), 0U) << not_json;
  // A stalled answer runs out the client's wait: a general failure too.
  standin.fault({{"match", "/rest/v1/tavro_codes"}, {"mode", "stall"}, {"seconds", 5}});
  try {
    sb.get_codes();
    FAIL();
  } catch (const SupabaseError&) {
    FAIL() << "a stall after sending is not 'can't reach'";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "TimeoutError");
  }
  standin.clear_faults();
  // Nothing listening at all.
  Supabase nowhere("http://127.0.0.1:9", "k");
  try {
    nowhere.get_codes();
    FAIL();
  } catch (const SupabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Can't reach Supabase: ", 0), 0U) << e.what();
  }
  // Only http and https: an address without a scheme or with another one is refused before
  // anything leaves, so the key never travels over a protocol nobody wrote.
  standin.clear_requests();
  const std::string host = standin.url().substr(standin.url().find("://") + 3);
  for (const std::string& url : {host, "ftp://" + host, "gopher://" + host}) {
    try {
      Supabase(url, standin.key()).get_codes();
      ADD_FAILURE() << url;
    } catch (const SupabaseError& e) {
      ADD_FAILURE() << url << ": " << e.what();
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "ValueError") << url;
    }
  }
  EXPECT_EQ(standin.requests().size(), 0U);
  // Counts read the total from whatever Content-Range says.
  struct Case {
    std::optional<std::string> range;
    int64_t total;
  } cases[] = {{"0-0/57", 57}, {"*/0", 0}, {"0-0/*", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    Json fault = {
        {"match", "/rest/v1/tavro_ads"}, {"mode", "status"}, {"status", 206}, {"body", "[]"}};
    if (c.range) fault["headers"] = {{"Content-Range", *c.range}};
    standin.fault(fault);
    EXPECT_EQ(sb.count("tavro_ads", {}), c.total) << c.range.value_or("none");
  }
}

TEST_F(Backend, WithoutKeysEveryBackendOperationSaysSo) {
  // With this file the keys count as missing or incomplete.
  write_text(tools + "/tavro.env", "TAVRO_SUPABASE_URL=x\nTAVRO_SUPABASE_KEY=y\n");
  call("recheck_env");
  const Json missing =
      error_result("tavro.env is missing or incomplete \u2014 see Setup.", ErrorCode::env_missing);
  // Every operation that needs the service gives the same env_missing error.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"get_dashboard_counts", Json::array()},
                                                 {"get_ads", {false}},
                                                 {"delete_ads", {{1}}},
                                                 {"get_codes", Json::array()},
                                                 {"set_code_used", {1, true}},
                                                 {"get_config", Json::array()},
                                                 {"save_config", {{{"dwell_min", 1}}}},
                                                 {"reset_config", Json::array()},
                                                 {"list_references", {kNiche}},
                                                 {"upload_reference", {kNiche, "a.png", "AAAA"}},
                                                 {"delete_reference", {kNiche, "a"}},
                                                 {"move_reference", {kNiche, kOther, "a"}}}) {
    EXPECT_EQ(call(name, args), missing) << name;
  }
  // Checks that need no service still run first: the same-set move and the dwell range give their
  // own messages.
  EXPECT_EQ(call("move_reference", {kNiche, kNiche, "a"}), error_result("Already in that set."));
  EXPECT_EQ(call("save_config", {{{"dwell_min", 10}, {"dwell_max", 9}}})["error"],
            "dwell_min must be \u2264 dwell_max (10.0 > 9.0)");
  // get_flows still answers, with null counts where the service was needed.
  const Json flows = call("get_flows")["stages"];
  EXPECT_EQ(flows["ad_finder"]["count"], nullptr);
  EXPECT_EQ(flows["tavro_code"], (Json{{"count", nullptr}, {"last_run", nullptr}}));
  EXPECT_EQ(flows["poster"]["published"], 0);
  // None of these calls sent a request.
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(Backend, FlowsSummaryAsksFourQuestionsInOrder) {
  standin.insert("tavro_codes", Json::array({{{"captured_at", "2025-03-01T10:00:00+00:00"}},
                                             {{"captured_at", "2025-03-02T10:00:00+00:00"}}}));
  standin.insert("tavro_ads", Json::array({{{"id", 5}}}));
  // Two rows of the poster's log, whose published column reads "True" in one and "true" in the
  // other.
  write_text(
      tools + "/tavro_poster_output/posts.csv",
      "timestamp,item,published\n2025-03-01 09:00,a.png,True\n2025-03-02 09:00,b.png,true\n");
  // Recording an ad run gives ad_finder a last_run time.
  call("record_ad_run", {{{"ads", 2}}});
  call("save_poster_prefs", {{{"folder", home / "queue"}}});
  // One image in the chosen folder, so one post is queued.
  write_text(home / "queue/p.jpg", "x");
  // Drops the requests sent by the calls above, so only get_flows is checked.
  wire();
  const Json stages = call("get_flows")["stages"];
  // Three counts (ads, formats, codes) and then the newest code, in this order.
  EXPECT_EQ(wire(), (Json{req("GET", "/rest/v1/tavro_ads", "select=id"),
                          req("GET", "/rest/v1/tavro_formats", "select=id"),
                          req("GET", "/rest/v1/tavro_codes", "select=id"),
                          req("GET", "/rest/v1/tavro_codes",
                              "select=captured_at&order=captured_at.desc&limit=1")}));
  // The three counts are the service's own, one row asked for each.
  for (size_t i = 0; i < 3; ++i) {
    // The first three are the counts, each asking for an exact total and a single row.
    EXPECT_EQ(last_headers[i].value("prefer", ""), "count=exact") << i;
    EXPECT_EQ(last_headers[i].value("range", ""), "0-0") << i;
  }
  EXPECT_EQ(stages["ad_finder"]["count"], 1);
  EXPECT_TRUE(stages["ad_finder"]["last_run"].is_number());
  EXPECT_EQ(stages["format_finder"], (Json{{"installed", false}, {"count", 0}}));
  EXPECT_EQ(stages["poster"], (Json{{"queued", 1},
                                    {"folder_valid", true},
                                    {"folder", home / "queue"},
                                    {"published", 1},
                                    {"last_run", "2025-03-02 09:00"}}));
  EXPECT_EQ(stages["tavro_code"], (Json{{"count", 2}, {"last_run", "2025-03-02T10:00:00+00:00"}}));
}

TEST_F(Backend, PosterPreferencesAndPosts) {
  const Json fresh = call("get_poster_prefs");
  // Fresh preferences take these defaults; count is the string "1", not a number.
  EXPECT_EQ(fresh["prefs"], (Json{{"folder", ""},
                                  {"count", "1"},
                                  {"caption", ""},
                                  {"use_sidecars", true},
                                  {"duration", 60},
                                  {"grab_code", false},
                                  {"publish", false}}));
  EXPECT_EQ(fresh["poster_exists"], false);
  // Unknown keys are dropped, and each save merges into what is stored, so the caption survives
  // the later save of count.
  EXPECT_EQ(call("save_poster_prefs", {{{"caption", "hi"}, {"junk", 1}}})["prefs"]["caption"],
            "hi");
  EXPECT_EQ(call("save_poster_prefs", {{{"count", 2}}})["prefs"]["caption"], "hi");
  EXPECT_FALSE(call("get_poster_prefs")["prefs"].contains("junk"));
  // Without a window the folder picker returns as if cancelled: an empty folder that is not valid.
  const Json cancelled = call("pick_poster_folder");
  EXPECT_EQ(cancelled["folder"], "") << "no window: a cancel";
  EXPECT_EQ(cancelled["status"]["valid"], false);
  // The poster will not start without a valid folder.
  EXPECT_EQ(call("start_poster", {nullptr}), error_result("Pick a valid image folder first."));

  EXPECT_EQ(call("get_poster_posts"), (Json{{"ok", true}, {"posts", Json::array()}}));
  std::string csv = "timestamp,item,kind,caption,published,tavro_code\n";
  // Fifty posts, t1 to t50, each published.
  for (int i = 1; i <= 50; ++i)
    csv += "t" + std::to_string(i) + ",i" + std::to_string(i) + ",photo,,True,\n";
  write_text(tools + "/tavro_poster_output/posts.csv", csv);
  const Json posts = call("get_poster_posts")["posts"];
  // At most 40 posts come back, newest first: i50 down to i11.
  ASSERT_EQ(posts.size(), 40U);
  EXPECT_EQ(posts[0]["item"], "i50");
  EXPECT_EQ(posts[39]["item"], "i11");
  // A limit of 0 gives no posts, the string "3" counts as 3, and null is refused.
  EXPECT_EQ(call("get_poster_posts", {0})["posts"], Json::array());
  EXPECT_EQ(call("get_poster_posts", {"3"})["posts"].size(), 3U);
  EXPECT_EQ(call("get_poster_posts", {nullptr})["ok"], false);
}

}  // namespace
}  // namespace tavro
