#include <string>

#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

// Typical log lines of about 200 bytes, one clean and one carrying a bearer token.
const std::string kCleanLine =
    "[control] GET /ai-threads/list?limit=20&offset=0 -> 200 in 14 ms (client 127.0.0.1:53122, "
    "origin tessaren://localhost, tabs=3, panels=2, windows=1, state=ready, note=none) ok, "
    "cwd=/home/dev/project.";
const std::string kSecretLine =
    "[control] GET /ai-threads/list?limit=20 -> 200 in 14 ms (client 127.0.0.1:53122, "
    "Authorization: Bearer 4f9a8c7d6e5b4a3f2e1d0c9b8a7f6e5d4c3b2a19, tabs=3, state=ready) ok, "
    "cwd=/home/dev/projects/app.";

void BM_RedactClean(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(td::base::redact_secrets(kCleanLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCleanLine.size()));
}
BENCHMARK(BM_RedactClean);

void BM_RedactWithSecret(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(td::base::redact_secrets(kSecretLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSecretLine.size()));
}
BENCHMARK(BM_RedactWithSecret);

// A script as /eval logs its first 200 characters, with a quoted secret.
const std::string kScriptLine =
    "[eval] 412 chars: (async () => { const res = await fetch('/api/login', {method: 'POST', body: "
    "JSON.stringify({user: 'ann', password: 'hunter22'})}); return (await res.json()).ok; })()";

void BM_RedactScript(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(td::base::redact_secrets(kScriptLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kScriptLine.size()));
}
BENCHMARK(BM_RedactScript);

void BM_MaskUrl(benchmark::State& state) {
  const std::string url = "https://ferrin.example/auth/callback?state=abc&code=123456&sig=xyz#done";
  for (auto _ : state) benchmark::DoNotOptimize(td::base::mask_url_secrets(url));
}
BENCHMARK(BM_MaskUrl);

}  // namespace
