// bench-libs: FennowIME
// Lexicon parsing and per-keystroke conversion of the Pinyin engine, with the lexicon the
// build generates.

#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace fennow;

// Reads the whole lexicon file into a string, which one benchmark parses afresh in each iteration,
// while the other parses it once and reuses the result for its conversions. Without a resource
// path the text is empty, and the lexicon is built from that.
std::string lexiconText() {
    const auto path = PinyinLexicon::bundledResourcePath();
    if (!path) {
        return {};
    }
    std::ifstream in(*path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The static is built on the first call and shared afterwards, so parsing stays outside the
// conversion timings.
const std::shared_ptr<const PinyinLexicon>& sharedLexicon() {
    static const auto lexicon = std::make_shared<const PinyinLexicon>(lexiconText());
    return lexicon;
}

void BM_ParseLexicon(benchmark::State& state) {
    const std::string text = lexiconText();
    for (auto _ : state) {
        PinyinLexicon lexicon(text);
        benchmark::DoNotOptimize(lexicon.keyCount());
    }
}
BENCHMARK(BM_ParseLexicon)->Unit(benchmark::kMillisecond);

void BM_ConvertEveryKeystroke(benchmark::State& state) {
    const PinyinEngine engine(sharedLexicon(), std::make_shared<UserFrequencyStore>(std::nullopt, 5000));
    const std::string sentence = "zheshiyigeshenshoubujianwuzhideheiyewoaibeijingtiananmen";
    const auto length = static_cast<std::size_t>(state.range(0));
    // The sentence has 56 letters, so the largest argument takes it whole; 5 gives "zhesh", which
    // stops inside a syllable.
    const std::string input = sentence.substr(0, length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.convert(input, 45));
    }
}
BENCHMARK(BM_ConvertEveryKeystroke)->Arg(1)->Arg(5)->Arg(20)->Arg(56)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
