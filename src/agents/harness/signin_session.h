#pragma once

// An agent's own command-line sign-in run inside the workspace under a pseudo-terminal, detached
// from the request that starts it: a stand-in browser records the URLs the tool wants opened, a
// named pipe carries pasted text to its terminal and the transcript is read back for a sign-in
// link, a device code or a paste prompt. The session lives only in its files under
// "$HOME/.velk/agent-login-<key>.*"; the host keeps nothing between polls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "shell/app_shell.h"

namespace td::shell {
class AppShell;
}

namespace td::agents::harness {

struct Memory;

// The start of the agents' sign-ins and the watcher that ends a session once it signed in.
class SignIn {
 public:
  struct Options {
    // The watcher asks the verdict this often and gives up this long after its start.
    std::chrono::milliseconds watch_period{std::chrono::seconds(4)};
    std::chrono::milliseconds watch_limit{std::chrono::seconds(240)};
    // How long a grok connect waits for the host app started from its menu entry.
    std::chrono::milliseconds host_app_start_wait{std::chrono::seconds(8)};
  };
  // The watchers outlive a call: they copy the options and wait on this clock, which outlives them,
  // as does the harness's memory, which the sign-ins' verdicts go to.
  struct Boundaries {
    base::Clock& clock;
    Memory& memory;
  };
  explicit SignIn(Boundaries boundaries) : SignIn(boundaries, Options{}) {}
  SignIn(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

  // The agents whose watcher is running.
  using WatchList = base::Guarded<std::set<std::string>>;

  // POST /agents/login: one JSON object, or why it refused.
  boost::asio::awaitable<VerbAnswer> login_start(std::shared_ptr<shell::AppShell> app, std::string machine,
                                                 std::string key) const;
  // One watcher per agent: until the agent reports signed in (then the session is stopped and the
  // main window brought back) or the watch limit passes.
  void spawn_refocus(std::shared_ptr<shell::AppShell> app, std::string machine, std::string key) const;
  // Whether the agent's watcher is running.
  bool watch_running(std::string_view key) const;

 private:
  Boundaries boundaries_;
  Options options_;
  // Shared with the watchers, which take their agent off it when they end, however long after
  // this sign-in is gone.
  std::shared_ptr<WatchList> watching_ = std::make_shared<WatchList>();
};

// "$HOME/.velk/agent-login-<key>", expanded by the workspace shell.
std::string session_base(std::string_view key);
// The shell lines of a session: start (ends an earlier one first), stop (both process groups:
// the recorder's and the one `script` gives the tool), pasted input (the text on standard input),
// the state probe and one menu answer.
std::string login_start_cmd(const Provider& provider);
std::string stop_cmd(std::string_view key);
std::string input_cmd(std::string_view key);
std::string probe_cmd(std::string_view key);
std::string menu_answer_cmd(std::string_view key, size_t number, std::string_view text);

// Terminal control sequences out, carriage returns turned into line feeds.
std::string strip_ansi(std::string_view text);
// The end of the text, at most n bytes, never splitting a character.
std::string tail_str(std::string_view text, size_t n);
// The localhost port of the URL's plain or percent-encoded http redirect_uri.
std::optional<std::uint16_t> callback_port(std::string_view url);
// An https URL whose host is one of the agent's sign-in domains or below one.
bool is_signin_page(const Provider& provider, std::string_view url);
// The host of an https or http URL, lowercased; empty when it has none.
std::string url_host(std::string_view url);
// The URL without its query (what logs may show).
std::string_view before_query(std::string_view url);
// The text with every http or https URL in it cut before its query.
std::string urls_before_query(std::string_view text);

// The other verbs. Each answers one JSON object, or why it refused.
boost::asio::awaitable<VerbAnswer> login_url(Memory& memory, std::string machine, std::string key);
boost::asio::awaitable<VerbAnswer> login_input(std::string machine, std::string key, std::string value);
boost::asio::awaitable<VerbAnswer> login_stop(std::string machine, std::string key);

}  // namespace td::agents::harness
