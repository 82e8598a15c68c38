// Serving the embedded pages under the app scheme.

#include <libsoup/soup.h>

#include "base/log.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/page_security.h"
#include "shell/shell_impl.h"

namespace td::shell {

namespace {

void finish(WebKitURISchemeRequest* request, int status, std::string_view reason, std::string body,
            std::string_view mime, std::string_view policy) {
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), std::string(reason).c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
  // The response takes over the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& impl = *static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto origin = origin_of(uri ? uri : "");
  if (!origin || *origin != kAppOrigin) {
    finish(request, 404, "Not Found", "not found", "text/plain", {});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = impl.assets ? impl.assets->resolve(path ? path : "") : nullptr;
  if (!asset) {
    finish(request, 404, "Not Found", "not found", "text/plain", {});
    return;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    base::log("[shell] {}", bytes.error());
    finish(request, 500, "Internal Server Error", bytes.error(), "text/plain", {});
    return;
  }
  const std::string_view mime = mime_type_for(asset->path, *bytes);
  if (mime != "text/html") {
    finish(request, 200, "OK", std::move(*bytes), mime, {});
    return;
  }
  PreparedPage page = prepare_page(std::move(*bytes), *asset, *impl.assets, impl.policy, random_nonce);
  finish(request, 200, "OK", std::move(page.body), mime, page.content_security_policy);
}

}  // namespace

void register_app_scheme(Shell::Impl& impl) {
  expect_main_thread();
  webkit_web_context_register_uri_scheme(impl.context.get(), std::string(kAppScheme).c_str(), serve, &impl, nullptr);
}

}  // namespace td::shell
