#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>


// Opening a new agent tab is fire-and-forget on the editor's side, so the opener proves after
// each attempt that a tab really appeared: from tab resource lists taken before and after, from
// the nonce it put into the new tab's resource, or from the extension's count of tabs of a kind.

namespace td::ai {

// Whether the current list of tab resources shows a new tab. With a nonce, any name containing it
// proves one (an empty nonce is in every name). Otherwise only against an earlier list: a longer
// list, or a "new" tab (a fresh agent tab without a conversation) that was not there before.
// Names are compared as given; decoding the extension's "%3D" is the caller's.
bool tab_list_proves_open(const std::optional<std::vector<std::string>>& before, const std::vector<std::string>& after,
                          const std::optional<std::string>& nonce);

// The number of tab objects whose `kind` is exactly the kind, from the extension's /tabs answer
// (its `tabs` array, or the answer itself when it is an array); nothing for another shape.
std::optional<std::size_t> count_kind_tabs(const nlohmann::json& answer, std::string_view kind);

// The probes that read the extension's tab list live, which the owner of the new-thread roads is
// handed at its construction. A probe that cannot read the list answers that it does not know: no
// proof, no count.
struct NewTabProbes {
  // Some open tab carries the nonce in its resource.
  std::function<boost::asio::awaitable<bool>(std::optional<std::string> nonce)> nonce_tab_open;
  // Tabs of the kind open now.
  std::function<boost::asio::awaitable<std::optional<std::size_t>>(std::string kind)> ai_kind_tab_count;
  // The count of the kind is known now and larger than the earlier known count.
  std::function<boost::asio::awaitable<bool>(std::optional<std::size_t> before, std::string kind)> ai_kind_tabs_grew;
};

}  // namespace td::ai
