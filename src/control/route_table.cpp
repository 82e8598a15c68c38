#include "control/route_table.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace td::control {
namespace {

std::size_t index(Method method) { return static_cast<std::size_t>(method); }

}  // namespace

std::optional<Method> parse_method(std::string_view text) {
  if (text == "GET") return Method::Get;
  if (text == "POST") return Method::Post;
  if (text == "PUT") return Method::Put;
  if (text == "DELETE") return Method::Delete;
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> RouteCall::json_body() {
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body.error());
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  co_return value;
}

Route* RouteTable::find_row(Method method, std::string_view path, bool prefix) {
  if (!prefix) {
    auto& exact = exact_[index(method)];
    auto it = exact.find(path);
    return it == exact.end() ? nullptr : it->second;
  }
  for (Route* route : prefixes_[index(method)]) {
    if (route->path == path) return route;
  }
  return nullptr;
}

void RouteTable::add(const Feature& feature, Method method, std::string_view path, RouteHandler handler,
                     Reach reach) {
  if (find_row(method, path, false)) {
    problems_.push_back(fmt::format("{} {} registered twice", method_name(method), path));
    return;
  }
  Route& route = routes_.emplace_back(method, false, path, &feature, keep(std::move(handler)));
  route.reach = reach;
  exact_[index(method)].emplace(path, &route);
}

void RouteTable::add_prefix(const Feature& feature, Method method, std::string_view leading, RouteHandler handler,
                            Reach reach) {
  if (find_row(method, leading, true)) {
    problems_.push_back(fmt::format("{} {}* registered twice", method_name(method), leading));
    return;
  }
  Route& route = routes_.emplace_back(method, true, leading, &feature, keep(std::move(handler)));
  route.reach = reach;
  auto& list = prefixes_[index(method)];
  list.push_back(&route);
  std::stable_sort(list.begin(), list.end(),
                   [](const Route* a, const Route* b) { return a->path.size() > b->path.size(); });
}

void RouteTable::add_family(const Feature& feature, std::string_view leading, RouteHandler handler) {
  for (const Route* route : families_) {
    if (route->path == leading) {
      problems_.push_back(fmt::format("{}* of every method registered twice", leading));
      return;
    }
  }
  Route& route = routes_.emplace_back(Method::Get, true, leading, &feature, keep(std::move(handler)));
  route.every_method = true;
  families_.push_back(&route);
  std::stable_sort(families_.begin(), families_.end(),
                   [](const Route* a, const Route* b) { return a->path.size() > b->path.size(); });
}

std::optional<RouteTable::Match> RouteTable::match(Method method, std::string_view path) const {
  const auto& exact = exact_[index(method)];
  if (auto it = exact.find(path); it != exact.end()) return Match{it->second, {}};
  for (const Route* route : prefixes_[index(method)]) {
    if (path.starts_with(route->path)) return Match{route, path.substr(route->path.size())};
  }
  return std::nullopt;
}

std::optional<RouteTable::Match> RouteTable::family(std::string_view path) const {
  for (const Route* route : families_) {
    if (path.starts_with(route->path)) return Match{route, path.substr(route->path.size())};
  }
  return std::nullopt;
}

std::expected<void, std::string> RouteTable::install(RouteKey key, RouteHandler handler) {
  Route* route = find_row(key.method, key.path, false);
  if (!route) route = find_row(key.method, key.path, true);
  if (!route) return std::unexpected(fmt::format("no route {} {}", method_name(key.method), key.path));
  route->handler.store(keep(std::move(handler)), std::memory_order_release);
  return {};
}

const RouteHandler* RouteTable::keep(RouteHandler handler) {
  if (!handler) return nullptr;
  std::lock_guard lock(handlers_mutex_);
  return &handlers_.emplace_back(std::move(handler));
}

}  // namespace td::control
