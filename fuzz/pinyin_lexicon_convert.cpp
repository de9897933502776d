// fuzz-libs: FennowIME
// Parses arbitrary bytes as a lexicon and converts arbitrary input with it. The data is
// split at its first NUL byte: lexicon text before, typed input after.

#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\0');
    const std::string_view lexiconText = bytes.substr(0, split);
    const std::string_view input = split == std::string_view::npos ? bytes : bytes.substr(split + 1);

    auto lexicon = std::make_shared<const fennow::PinyinLexicon>(lexiconText);
    auto store = std::make_shared<fennow::UserFrequencyStore>(std::nullopt, 8);
    const fennow::PinyinEngine engine(lexicon, store);
    const auto result = engine.convert(input.substr(0, 64), 45);
    if (!result.candidates.empty()) {
        engine.recordCommit(result.candidates.front());
        (void)engine.convert(input.substr(0, 64), 45);
    }
    return 0;
}
