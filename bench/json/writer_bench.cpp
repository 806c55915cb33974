/*
 * Times the JSON writer on whole channel listings, the string quoting on its own, and the reader
 * on one small request body. The listing benchmark builds a fresh document in each iteration
 * through writeListing, while the quoting benchmark reuses one output string.
 */
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// A listing of `n` channels in the record's JSON form.
std::string writeListing(int n, const std::string& hook, const std::string& tag) {
    json::Writer w(static_cast<std::size_t>(n) * 200);
    w.BeginObject();
    w.Key("channels");
    w.BeginArray();
    for (int i = 0; i < n; ++i) {
        w.BeginObject();
        w.Key("publisher_token");
        w.String("0123456789abcdef0123456789abcdef");
        w.Key("subscriber_token");
        w.String("fedcba9876543210fedcba9876543210");
        w.Key("subscriber_message_hook_url");
        w.String(hook);
        w.Key("tag");
        w.String(tag);
        w.Key("listeners");
        w.Int(i);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // Take is called on the writer as an rvalue, so w must not be used after this line.
    return std::move(w).Take();
}

void BM_Listing(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string hook = "https://hooks.example.net/relay?channel=42&kind=text";
    // The two escaped bytes are one UTF-8 letter. The q that follows is not a hex digit, so the
    // second escape ends where it should.
    const std::string tag = "customer-\xC3\xA9quipe-7";
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = writeListing(n, hook, tag);
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // An item is one channel, not one listing, which keeps the rates for 1000 and 10000 channels
    // comparable.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Listing)->Arg(1000)->Arg(10000);

void BM_QuoteText(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        // Each repeat is 30 bytes, so text comes to 30000 bytes.
        text += "plain words, \"quotes\" <b>&\xE2\x82\xAC\n";
    }
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations time the quoting and not the growth of
        // the string.
        out.clear();
        json::AppendQuoted(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    // This counts input bytes; the quoted output is longer.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuoteText);

void BM_ReadBody(benchmark::State& state) {
    const std::string body =
        R"({"subscriber_message_hook_url":"https://hooks.example.net/relay","tag":"team-7",)"
        R"("extra":{"nested":[1,2,3]}})";
    for (auto _ : state) {
        auto doc = json::ReadFirstValue(body);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ReadBody);

}  // namespace

BENCHMARK_MAIN();
