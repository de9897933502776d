/*
 * Holds the fixed tables of syllables and initials, turns them into lookup sets, and brings typed
 * text into the spelling those tables use. The sets and the ordered list are built from the
 * constant arrays on first use and kept as function-local statics, so later calls return the same
 * object. The text functions work apart from the sets: normalizing a query or taking an initial
 * does not check that the result is in a table.
 */
#include "FennowIME/PinyinSyllableTable.h"

#include "FennowProtocol/UnicodeText.h"

#include <array>
#include <utility>

namespace fennow::PinyinSyllableTable {

namespace {

// A new entry needs the array size raised with it. Too many strings fail to compile, while too
// large a size leaves empty views at the end, which makeSet would turn into a valid empty
// syllable. orderedSyllables hands out this very order, so an entry belongs at its alphabetical
// place.
constexpr std::array<std::string_view, 417> kSyllables = {
    "a", "ai", "an", "ang", "ao", "ba", "bai", "ban", "bang", "bao", "bei", "ben", "beng", "bi", "bian", "biao",
    "bie", "bin", "bing", "bo", "bu", "ca", "cai", "can", "cang", "cao", "ce", "cen", "ceng", "cha", "chai",
    "chan", "chang", "chao", "che", "chen", "cheng", "chi", "chong", "chou", "chu", "chua", "chuai", "chuan",
    "chuang", "chui", "chun", "chuo", "ci", "cong", "cou", "cu", "cuan", "cui", "cun", "cuo", "da", "dai", "dan",
    "dang", "dao", "de", "dei", "den", "deng", "di", "dia", "dian", "diao", "die", "ding", "diu", "dong", "dou",
    "du", "duan", "dui", "dun", "duo", "e", "ei", "en", "eng", "er", "fa", "fan", "fang", "fei", "fen", "feng",
    "fiao", "fo", "fou", "fu", "ga", "gai", "gan", "gang", "gao", "ge", "gei", "gen", "geng", "gong", "gou",
    "gu", "gua", "guai", "guan", "guang", "gui", "gun", "guo", "ha", "hai", "han", "hang", "hao", "he", "hei",
    "hen", "heng", "hm", "hng", "hong", "hou", "hu", "hua", "huai", "huan", "huang", "hui", "hun", "huo", "ji",
    "jia", "jian", "jiang", "jiao", "jie", "jin", "jing", "jiong", "jiu", "ju", "juan", "jue", "jun", "ka",
    "kai", "kan", "kang", "kao", "ke", "kei", "ken", "keng", "kong", "kou", "ku", "kua", "kuai", "kuan", "kuang",
    "kui", "kun", "kuo", "la", "lai", "lan", "lang", "lao", "le", "lei", "leng", "li", "lia", "lian", "liang",
    "liao", "lie", "lin", "ling", "liu", "lo", "long", "lou", "lu", "luan", "lun", "luo", "lv", "lve", "m", "ma",
    "mai", "man", "mang", "mao", "me", "mei", "men", "meng", "mi", "mian", "miao", "mie", "min", "ming", "miu",
    "mo", "mou", "mu", "n", "na", "nai", "nan", "nang", "nao", "ne", "nei", "nen", "neng", "ng", "ni", "nian",
    "niang", "niao", "nie", "nin", "ning", "niu", "nong", "nou", "nu", "nuan", "nuo", "nv", "nve", "o", "ou",
    "pa", "pai", "pan", "pang", "pao", "pei", "pen", "peng", "pi", "pian", "piao", "pie", "pin", "ping", "po",
    "pou", "pu", "qi", "qia", "qian", "qiang", "qiao", "qie", "qin", "qing", "qiong", "qiu", "qu", "quan", "que",
    "qun", "ran", "rang", "rao", "re", "ren", "reng", "ri", "rong", "rou", "ru", "rua", "ruan", "rui", "run",
    "ruo", "sa", "sai", "san", "sang", "sao", "se", "sen", "seng", "sha", "shai", "shan", "shang", "shao", "she",
    "shei", "shen", "sheng", "shi", "shou", "shu", "shua", "shuai", "shuan", "shuang", "shui", "shun", "shuo",
    "si", "song", "sou", "su", "suan", "sui", "sun", "suo", "ta", "tai", "tan", "tang", "tao", "te", "tei",
    "teng", "ti", "tian", "tiao", "tie", "ting", "tong", "tou", "tu", "tuan", "tui", "tun", "tuo", "wa", "wai",
    "wan", "wang", "wei", "wen", "weng", "wo", "wu", "xi", "xia", "xian", "xiang", "xiao", "xie", "xin", "xing",
    "xiong", "xiu", "xu", "xuan", "xue", "xun", "ya", "yan", "yang", "yao", "ye", "yi", "yin", "ying", "yo",
    "yong", "you", "yu", "yuan", "yue", "yun", "za", "zai", "zan", "zang", "zao", "ze", "zei", "zen", "zeng",
    "zha", "zhai", "zhan", "zhang", "zhao", "zhe", "zhei", "zhen", "zheng", "zhi", "zhong", "zhou", "zhu",
    "zhua", "zhuai", "zhuan", "zhuang", "zhui", "zhun", "zhuo", "zi", "zong", "zou", "zu", "zuan", "zui", "zun",
    "zuo",
};

// Syllables that begin with a vowel have no entry here: for "an", initial gives "a", which is not
// in this list.
constexpr std::array<std::string_view, 23> kInitials = {
    "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j",
    "q", "x", "zh", "ch", "sh", "r", "z", "c", "s", "y", "w",
};

// Takes one grapheme cluster, so a "u" and its combining diaeresis arrive together. Appending
// nothing is how a character is dropped, and a letter carrying any other mark goes as a whole.
void appendNormalizedCharacter(std::string_view c, std::string& out) {
    if (c.size() == 1) {
        const char ch = c[0];
        if ((ch >= 'a' && ch <= 'z') || ch == '\'') {
            out.push_back(ch);
        }
        return;
    }
    // u-umlaut, precomposed or as u followed by a combining diaeresis.
    if (c == "\u00fc" || unicode::nfc(c) == "\u00fc") {
        out.push_back('v');
    }
}

// Built anew rather than with std::string::replace in place, which GCC 12 reports as an overflow it is not
// (-Wstringop-overflow, GCC bug 105651).
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty search text would match at every position without moving start forward, so the loop
    // below would not end.
    if (from.empty() || s.find(from) == std::string::npos) return;
    std::string out;
    std::size_t start = 0;
    // The search goes on behind the matched text in the source, so inserted text is not scanned
    // again. For "jvjv" the matches are at 0 and 2 and the result is "juju".
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, start)) {
        out.append(s, start, pos - start).append(to);
        start = pos + from.size();
    }
    out.append(s, start);
    s = std::move(out);
}

}  // namespace

const std::vector<std::string>& orderedSyllables() {
    static const std::vector<std::string> list(kSyllables.begin(), kSyllables.end());
    return list;
}

// Duplicates in the array would collapse in the set. The entries are emplaced because a
// std::string can be built from a string_view only explicitly.
template <std::size_t N>
StringSet makeSet(const std::array<std::string_view, N>& items) {
    StringSet set;
    set.reserve(N);
    for (std::string_view item : items) {
        set.emplace(item);
    }
    return set;
}

const StringSet& validSyllables() {
    static const StringSet set = makeSet(kSyllables);
    return set;
}

const StringSet& validInitials() {
    static const StringSet set = makeSet(kInitials);
    return set;
}

const StringSet& validPrefixes() {
    static const StringSet set = [] {
        StringSet prefixes;
        prefixes.reserve(1200);
        for (std::string_view syllable : kSyllables) {
            // Counting up to the full length makes each syllable a prefix of itself: "zha" adds
            // "z", "zh" and "zha". Prefixes shared between syllables are stored once.
            for (std::size_t n = 1; n <= syllable.size(); ++n) {
                prefixes.emplace(syllable.substr(0, n));
            }
        }
        return prefixes;
    }();
    return set;
}

std::string normalizeQuery(std::string_view input) {
    // Lower-casing comes first, so the filters below need to know only small letters and the small
    // u-umlaut.
    const std::string lower = unicode::lowercased(input);
    std::string out;
    out.reserve(lower.size());
    // Plain ASCII can be filtered byte by byte; other text must be split into clusters first, or a
    // combining mark would be parted from its letter.
    if (unicode::isASCII(lower)) {
        for (char ch : lower) {
            if ((ch >= 'a' && ch <= 'z') || ch == '\'') {
                out.push_back(ch);
            }
        }
    } else {
        for (std::string_view c : unicode::graphemes(lower)) {
            appendNormalizedCharacter(c, out);
        }
    }
    // These run after the filter because dropping characters can bring letters together: "j v"
    // becomes "jv" and then "ju". "lv" and "nv" stay, as the table spells them with "v".
    replaceAll(out, "jv", "ju");
    replaceAll(out, "qv", "qu");
    replaceAll(out, "xv", "xu");
    replaceAll(out, "yv", "yu");
    return out;
}

std::optional<std::string> initial(std::string_view syllable) {
    if (syllable.empty()) {
        return std::nullopt;
    }
    // The two-letter initials must be tried before the single letter: "zhang" gives "zh", "zang"
    // gives "z".
    for (std::string_view two : {"zh", "ch", "sh"}) {
        if (syllable.starts_with(two)) {
            return std::string(two);
        }
    }
    return singleLetterInitial(syllable);
}

// Takes a whole cluster and not a byte, so text outside ASCII is not cut inside a character.
std::optional<std::string> singleLetterInitial(std::string_view syllable) {
    if (auto first = unicode::firstGrapheme(syllable)) {
        return std::string(*first);
    }
    return std::nullopt;
}

}  // namespace fennow::PinyinSyllableTable
