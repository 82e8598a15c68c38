#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "control/dispatch.h"
#include "control/route_key.h"
#include "net/http_message.h"

// The control API's routes as data: each row is a method, an exact path (or a leading text for
// the few prefix families), the feature that owns it, its handler and its documentation. The
// rows are registered in the API explorer's order, one source file per category of the explorer
// (route_rows.h), so each path is written once and the catalogue is the table's own list.
// A row without a handler yet answers that its feature is not available in this build, so every
// route of the API answers from the first day and a feature's handlers can land one at a time.

namespace td::control {

// GET, POST, PUT and DELETE; every other method (HEAD included) has no routes.
std::optional<Method> parse_method(std::string_view text);
std::string_view method_name(Method method);

// The owner of a group of routes: the module that serves them and how its routes answer while
// that module is not part of the build.
struct Feature {
  std::string_view module;  // the owning module folder: "ai", "setup", "control", ...
  std::string_view name;    // for the answer: "<name> is not available in this build"
  unsigned unavailable_status = 200;
  // The /test/ routes: served only when the test API is enabled, else 404 before anything runs.
  bool test_gated = false;
  // The routes come after their module: the module is in this build, these routes are not yet and
  // answer as above. A test holds this to what the production wiring installs.
  bool pending = false;
};

// What a handler is given. Lives in the dispatcher's frame for the whole call.
struct RouteCall {
  std::string_view method;
  std::string_view path;   // as dispatched: undecoded, after the legacy-prefix rewrite
  std::string_view rest;   // for a prefix family, the path after its leading text; else empty
  std::string_view query;  // after "?", undecoded; empty when there is none
  net::Request& request;
  SharedApp app;
  RequestContext context;

  // The flag test of query parameters: the raw query contains the text ("fresh=1") anywhere.
  bool query_has(std::string_view text) const { return query.find(text) != std::string_view::npos; }

  // The whole body parsed as one JSON document; JSON null when it is empty or not JSON. An
  // error only when the body could not be read (the connection then closes without an answer).
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> json_body();
};

// A handler is bound to the owner that serves it where that owner is made (bind_route), so a
// route's reader sees who answers it. The table keeps every handler it was given until it goes,
// so what a handler holds lives as long as a request it serves may be suspended.
using RouteAnswer = boost::asio::awaitable<DispatchResult>;
using RouteHandler = std::function<RouteAnswer(RouteCall& call)>;

// The route answered by `answer` for `owner`: the owner reaches the coroutine as its argument, in
// the coroutine's own frame, never as a capture of a callable that could go first.
template <class Owner>
RouteHandler bind_route(RouteAnswer (*answer)(Owner&, RouteCall&), Owner& owner) {
  return [answer, &owner](RouteCall& call) { return answer(owner, call); };
}

// The hand-written manifest entry of one of the most used routes, richer than its catalogue line.
struct RichDoc {
  int rank = 0;  // the entry's place among the hand-written ones (1, 2, ...); 0: there is none
  std::string_view visibility;   // "public" or "internal"
  std::string_view args;         // "name type" pairs separated by "; "; a trailing "!" marks it required
  std::string_view description;
};

// A line of the unknown-endpoint answer's list of well-known routes: "<METHOD> <path><tail>".
struct NotFoundHint {
  int rank = 0;                // the line's place in that list (1, 2, ...); 0: the route is not in it
  std::string_view tail = {};  // what follows the path: " {id}: run a single install step"
};

// One line of the route catalogue, the data of GET /_manifest and the API explorer.
struct CatalogueRow {
  std::string_view method;
  std::string_view path;
  std::string_view category;
  std::string_view doc;
  RichDoc rich;
  NotFoundHint hint;
};

// What a browser request reaches when it carries fetch metadata but no Origin of ours, the
// front door's rule against pages of other sites (control/front_door.h).
enum class Reach : unsigned char {
  // Acts, signs in or reveals, as every route does unless its row says otherwise: only a request
  // with one of our Origins, one of our own origin ("same-origin"), or one without fetch metadata
  // (curl, agents).
  guarded,
  // A page of ours that neither acts nor reveals: also a top-level document load the browser
  // marks "none" (the address bar, a bookmark, a link another program opened, our own windows),
  // which a foreign site's redirect may have led there.
  own_page,
  // Besides: a link, frame or image of another site (the pages our own pages frame, the sign-in
  // provider's return).
  open,
};

struct Route {
  Method method;          // unused for a family of every method
  bool prefix;            // matched by leading text instead of equality
  std::string_view path;  // the path, or the leading text of a prefix family
  const Feature* feature;
  // Null: the feature's not-available answer. Points into the table's own list of handlers.
  std::atomic<const RouteHandler*> handler;
  bool every_method = false;  // a family the front door hands over whole (add_family)
  Reach reach = Reach::guarded;

  Route(Method m, bool p, std::string_view text, const Feature* f, const RouteHandler* h)
      : method(m), prefix(p), path(text), feature(f), handler(h) {}
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Registration; paths and features must outlive the table (string literals, statics). A
  // repeated (method, path) keeps the first row and is recorded in problems().
  void add(const Feature& feature, Method method, std::string_view path, RouteHandler handler = nullptr,
           Reach reach = Reach::guarded);
  void add_prefix(const Feature& feature, Method method, std::string_view leading, RouteHandler handler = nullptr,
                  Reach reach = Reach::guarded);
  // A prefix family that answers every method itself, OPTIONS included: the front door hands such
  // a request over before its own preflight answer, safety gate and alias rewrite.
  void add_family(const Feature& feature, std::string_view leading, RouteHandler handler);

  struct Match {
    const Route* route;
    std::string_view rest;
  };
  // Exact paths first (byte for byte, case-sensitive), then the prefix families, longest
  // leading text first. The query never takes part.
  std::optional<Match> match(Method method, std::string_view path) const;
  // The family of every method that takes the path, longest leading text first.
  std::optional<Match> family(std::string_view path) const;

  // Replaces the handler of a registered row (its exact path, or a prefix family's leading
  // text). Safe while requests are served. Fails for a row that does not exist.
  std::expected<void, std::string> install(RouteKey key, RouteHandler handler);

  // Adds a line to the catalogue, after the ones listed before. The texts must outlive the table.
  void list(CatalogueRow row) { catalogue_.push_back(row); }

  const std::deque<Route>& routes() const { return routes_; }
  const std::vector<CatalogueRow>& catalogue() const { return catalogue_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  Route* find_row(Method method, std::string_view path, bool prefix);
  // Null for an empty handler; else the handler, kept for the table's life.
  const RouteHandler* keep(RouteHandler handler);

  std::deque<Route> routes_;  // stable addresses
  // Never shrinks: a handler replaced while one of its requests is suspended stays alive.
  std::deque<RouteHandler> handlers_;
  std::mutex handlers_mutex_;
  std::unordered_map<std::string_view, Route*> exact_[4];
  std::vector<Route*> prefixes_[4];
  std::vector<Route*> families_;
  std::vector<CatalogueRow> catalogue_;
  std::vector<std::string> problems_;
};

namespace routes {
// Registers every category of the control API's routes (route_rows.h), in the API explorer's
// order: the dispatcher fills its table with them once.
void register_all_routes(RouteTable& table);
}  // namespace routes

}  // namespace td::control
