#pragma once

#include <boost/asio/awaitable.hpp>

#include "control/route_table.h"

// The workspace-image migration consent (approve, decline, the consent card's answers) and the
// update routes: this program's updater and code-server's, driven by the events they emit, with
// the updater's status read back from "updater-status.json".

namespace td::control::routes {

boost::asio::awaitable<DispatchResult> post_migration_approve(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_migration_decline(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_migration_card_approved(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_migration_card_dismissed(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_updater_check(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_updater_show_banner(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_updater_install(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_updater_status(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_workspace_check_updates(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_workspace_apply_updates(RouteCall& call);

}  // namespace td::control::routes
