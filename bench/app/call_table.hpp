// The whole-call benchmark's table: one column of figures per client and condition (the
// helper and Chromium, idle and busy), one row per figure with the helper's target beside it,
// then the helper's verdict against each target. A figure a later measurement adds (a row) is
// a member of Figures and one entry in print_table's list of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    std::optional<double> remote_concealed;
    std::vector<testing::OnsetPair> mic_pairs;
    // Speaker.
    testing::SilentBlocks silent;
    std::optional<double> client_concealed;
    std::string client_concealed_note;
    std::vector<testing::OnsetPair> speaker_pairs;
    // The freeze call.
    std::optional<double> recovery_s;
    std::optional<double> recovery_baseline_ms;  // the delay it comes back to
    std::string recovery_note;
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

// The table, on standard output.
void print_table(const std::vector<Column>& columns);
// The helper's figures against the targets, one line each.
void print_verdicts(const std::vector<Column>& columns);

}  // namespace varnel::bench
