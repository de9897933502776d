// bench-libs: FennowInputMethod
//
// Keystroke to lookup table through IBus: an IBus client sends each letter of the "jieba" and
// "gnome" rows of an evaluation file to the input method's engine (started by a private
// ibus-daemon) and measures until the engine's lookup table for that letter has arrived. Beside
// it, in the same run, the Pinyin conversion of the same prefixes in this process: the
// difference is what the IBus hop and the engine's glue add.
//
// Usage: fennow-bench-ibus_keystroke EVAL.tsv
// Without a running ibus-daemon it starts itself inside Tests/Desktop/desktop-session.sh.

#include <ibus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FennowBuildConfig.h"
#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Acts as an IBus client and collects three series: key press to lookup table, a passed key's
// round trip, and the conversion in this process. Table signals arrive through the default GLib
// main context and raise this counter, so code that waits for one must note the count before
// sending and then pump the context with iterateUntil. The order matters: the handlers are
// connected before the engine is chosen, a probe letter shows when the engine is ready, and Escape
// clears the composition before typing starts and after each row.
struct Waiter {
    int tables = 0;
};

void onTable(IBusInputContext*, IBusLookupTable*, gboolean, gpointer data) { ++static_cast<Waiter*>(data)->tables; }
// Hiding the table counts as an answer too, because a key can withdraw the table instead of
// updating it.
void onHideTable(IBusInputContext*, gpointer data) { ++static_cast<Waiter*>(data)->tables; }

bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        // The iteration does not block, so the deadline is still checked when no events come. The
        // 50 microsecond sleep avoids a busy loop but can add about that much to a sample.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(50);
    }
    return true;
}

// Sorts its own copy and takes the index p * (n - 1), rounded down: of 2,000 values p95 is index
// 1899. An empty series gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Rows of other sets and rows without a second field are dropped. A file that cannot be opened
// gives an empty list, which main reports as having no usable rows.
std::vector<std::string> readInputs(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> inputs;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string set, input;
        std::getline(fields, set, '\t');
        std::getline(fields, input, '\t');
        if ((set == "jieba" || set == "gnome") && !input.empty()) inputs.push_back(input);
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: %s EVAL.tsv (rows set<TAB>input<TAB>...; the jieba and gnome rows are typed)\n", argv[0]);
        return 0;
    }
    if (std::getenv("IBUS_ADDRESS") == nullptr) {
        // On success execl replaces this process, so the lines after it run only on failure. The
        // program then starts again from the top and must find IBUS_ADDRESS set, or it would take
        // this branch once more.
        execl(FENNOW_DESKTOP_SESSION, FENNOW_DESKTOP_SESSION, "--no-wm", "--components", FENNOW_IBUS_COMPONENT_DIR,
              "--", argv[0], argv[1], static_cast<char*>(nullptr));
        std::perror("desktop-session.sh");
        return 1;
    }
    const auto inputs = readInputs(argv[1]);
    if (inputs.empty()) {
        std::fprintf(stderr, "no jieba or gnome rows in %s\n", argv[1]);
        return 1;
    }

    ibus_init();
    IBusBus* bus = ibus_bus_new();
    if (!ibus_bus_is_connected(bus)) return 1;
    IBusInputContext* context = ibus_bus_create_input_context(bus, "bench");
    // Declares that this client draws lookup tables itself; IBus then sends the table signals to
    // this context instead of to the desktop panel.
    ibus_input_context_set_capabilities(context, IBUS_CAP_PREEDIT_TEXT | IBUS_CAP_FOCUS | IBUS_CAP_LOOKUP_TABLE |
                                                     IBUS_CAP_AUXILIARY_TEXT);
    Waiter waiter;
    g_signal_connect(context, "update-lookup-table", G_CALLBACK(onTable), &waiter);
    g_signal_connect(context, "hide-lookup-table", G_CALLBACK(onHideTable), &waiter);
    ibus_input_context_focus_in(context);
    const std::string name = FENNOW_VENDOR_PREFIX ".inputmethod.fennow";
    ibus_input_context_set_engine(context, name.c_str());
    // Sends a press and its release synchronously and returns whether the press was handled, which
    // is what the readiness probe relies on.
    auto send = [&](guint keyval) {
        const gboolean handled = ibus_input_context_process_key_event(context, keyval, 0, 0);
        ibus_input_context_process_key_event(context, keyval, 0, IBUS_RELEASE_MASK);
        return handled;
    };
    // Until the lexicon has loaded letters pass through without a table.
    const bool ready = iterateUntil(
        [&] {
            if (send(IBUS_KEY_n)) return true;
            // A condition that never holds turns iterateUntil into a 100 ms pause that still
            // dispatches signals.
            iterateUntil([] { return false; }, std::chrono::milliseconds(100));
            return false;
        },
        std::chrono::seconds(30));
    if (!ready) {
        std::fprintf(stderr, "the engine never answered\n");
        return 1;
    }
    // Removes the probe's "n" from the composition. The pause after it lets late table signals
    // arrive before any of them could be taken for the answer to a typed letter.
    send(IBUS_KEY_Escape);
    iterateUntil([] { return false; }, std::chrono::milliseconds(100));

    std::vector<double> hop;
    int missing = 0;
    for (const auto& input : inputs) {
        for (char c : input) {
            // Must be read before the key is sent, so that a fast answer is not missed.
            const int before = waiter.tables;
            const auto start = Clock::now();
            // The asynchronous call returns without waiting for the key's reply, so the sample
            // ends at the table signal. The cast works because IBus key values for ASCII letters
            // equal their character codes, for example 97 for "a".
            ibus_input_context_process_key_event_async(context, static_cast<guint>(c), 0, 0, -1, nullptr, nullptr,
                                                       nullptr);
            if (!iterateUntil([&] { return waiter.tables > before; }, std::chrono::seconds(2))) {
                // A letter with no table signal within two seconds is counted here and leaves no
                // sample, so timeouts do not distort the percentiles.
                ++missing;
                continue;
            }
            hop.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            ibus_input_context_process_key_event_async(context, static_cast<guint>(c), 0, IBUS_RELEASE_MASK, -1,
                                                       nullptr, nullptr, nullptr);
        }
        const int before = waiter.tables;
        send(IBUS_KEY_Escape);
        // Gives the table time to go away before the next row; running into the limit is not
        // treated as an error.
        iterateUntil([&] { return waiter.tables > before; }, std::chrono::milliseconds(500));
    }

    // The floor: a key the engine passes on (F5, nothing composed), press to reply.
    std::vector<double> floor;
    for (int i = 0; i < 2000; ++i) {
        const auto start = Clock::now();
        // This call blocks until the reply is back, so no signal is needed to end the sample. The
        // release below stays outside the timing.
        ibus_input_context_process_key_event(context, IBUS_KEY_F5, 0, 0);
        floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ibus_input_context_process_key_event(context, IBUS_KEY_F5, 0, IBUS_RELEASE_MASK);
    }

    // The conversion alone, same prefixes, this process.
    std::shared_ptr<const fennow::PinyinLexicon> lexicon;
    try {
        lexicon = std::make_shared<const fennow::PinyinLexicon>(fennow::PinyinLexicon::loadBundled());
    } catch (...) {
        // If the bundled data cannot be loaded, the run goes on with a lexicon built from no data;
        // the conversion times then say nothing about the bundled one.
        lexicon = std::make_shared<const fennow::PinyinLexicon>(std::string_view{});
    }
    const fennow::PinyinEngine engine(lexicon, std::make_shared<fennow::UserFrequencyStore>(std::nullopt, 5000));
    std::vector<double> conversion;
    std::size_t candidateCount = 0;
    for (const auto& input : inputs) {
        // Repeats what the engine sees while a row is typed: "ni" is converted as "n" and then as
        // "ni".
        for (std::size_t n = 1; n <= input.size(); ++n) {
            const auto start = Clock::now();
            const auto result = engine.convert(std::string_view(input).substr(0, n), 45);
            conversion.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            candidateCount += result.candidates.size();
        }
    }

    // The keystrokes figure counts only answered letters; together with missing_tables it gives
    // all the letters sent.
    std::printf("rows=%zu keystrokes=%zu missing_tables=%d candidates=%zu\n", inputs.size(), hop.size(), missing,
                candidateCount);
    std::printf("keystroke->lookup table via IBus: p50_us=%.0f p95_us=%.0f\n", percentile(hop, 0.5),
                percentile(hop, 0.95));
    std::printf("passed key round trip via IBus:   p50_us=%.0f p95_us=%.0f\n", percentile(floor, 0.5),
                percentile(floor, 0.95));
    std::printf("conversion alone:                 p50_us=%.0f p95_us=%.0f\n", percentile(conversion, 0.5),
                percentile(conversion, 0.95));
    g_object_unref(context);
    g_object_unref(bus);
    return 0;
}
