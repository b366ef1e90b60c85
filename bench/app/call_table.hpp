// The whole-call benchmark's tables: per link (the direct path or a network simulator's
// profile), one column of figures per client and condition (the helper and Chromium, idle and
// busy), one row per figure with the helper's target on that link beside it, then the helper's
// verdict against each target; and, over several links, one summary of them. A figure a
// later measurement adds (a row) is a member of Figures and one entry in print_table's list
// of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "call_analysis.hpp"
#include "onset_pairs.hpp"
#include "speaker_analysis.hpp"

namespace varnel::bench {

// The figures of one client in one condition.
struct Figures {
    std::string failure;
    // Microphone.
    std::optional<std::uint64_t> dropped_frames;
    int dropped_events = 0;
    double call_frames = 0.0;  // 20 ms frames in the call
    std::optional<double> remote_concealed;       // over the measured minute
    std::optional<double> remote_concealed_call;  // over the whole call
    std::vector<testing::OnsetPair> mic_pairs;
    // Speaker.
    testing::SilentBlocks silent;
    ToneBlocks tone;  // TONE_WINDOW of the steady tone
    std::optional<double> client_concealed;
    std::string client_concealed_note;
    std::vector<testing::OnsetPair> speaker_pairs;
    // The freeze call.
    std::optional<double> recovery_s;
    std::optional<double> recovery_baseline_ms;  // the delay it comes back to
    std::string recovery_note;
    // The measured call's time from applying the answer to "ready" (Chromium: its data
    // channel open).
    std::optional<double> ready_ms;
    // Usage over the measured call.
    double cpu_percent = 0.0;
    double pss_mean_mib = 0.0;
    double pss_max_mib = 0.0;
    int processes = 0;
    double load_start = 0.0;
    double load_end = 0.0;
};

// One column: a client in a condition.
struct Column {
    std::string title;
    const Figures* figures;
    bool helper;
    bool busy;
};

// The link of one table's calls: the direct path (DIRECT_PATH) or a profile's name.
inline constexpr const char* DIRECT_PATH = "direct";
// How much of the steady tone ToneBlocks looks at.
inline constexpr double TONE_WINDOW_S = 8.0;

// The table of one link, on standard output.
void print_table(const std::vector<Column>& columns, const std::string& link);
// The helper's figures against the targets on that link, one line each.
void print_verdicts(const std::vector<Column>& columns, const std::string& link);

// The figures that compare the links, helper / Chromium, one line per link and condition.
struct LinkColumns {
    std::string link;
    std::vector<Column> columns;
};
void print_summary(const std::vector<LinkColumns>& links);

}  // namespace varnel::bench
