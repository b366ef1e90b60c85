#include "call_table.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "call_analysis.hpp"
#include "summary.hpp"

namespace varnel::bench {

using testing::OnsetPair;

namespace {

// Targets (from the microphone-path and speaker-path issues).
constexpr double BUSY_SHARE_TARGET = 0.005;
constexpr double RECOVERY_TARGET_S = 3.0;
constexpr double CPU_TARGET = 7.2;
constexpr double CPU_AIM = 5.0;

std::string percent(std::optional<double> share, int decimals = 2) {
    if (!share) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %%", decimals, *share * 100.0);
    return text;
}

std::string latency(const std::vector<OnsetPair>& pairs, bool p90) {
    const auto delays = delays_of(pairs);
    if (delays.empty()) return "n/a";
    const Summary s = summarise(delays);
    char text[48];
    if (p90) {
        std::snprintf(text, sizeof text, "%.1f ms", s.p90);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms (%zu/%zu)", s.median, delays.size(), pairs.size());
    }
    return text;
}

}  // namespace

void print_table(const std::vector<Column>& columns) {
    struct Row {
        std::string label;
        std::string target;
        std::function<std::string(const Column&)> cell;
    };
    const std::vector<Row> rows = {
        {"mic: frames shed (\"dropped\")", "idle 0; busy <= 0.5 %",
         [](const Column& c) {
             if (!c.figures->dropped_frames) return std::string("-");
             const double frames = static_cast<double>(*c.figures->dropped_frames);
             return std::to_string(*c.figures->dropped_frames) + " (" +
                    percent(frames / std::max(c.figures->call_frames, 1.0)) + ")";
         }},
        {"mic: \"dropped\" events", "idle 0",
         [](const Column& c) { return c.figures->dropped_frames ? std::to_string(c.figures->dropped_events) : "-"; }},
        {"mic: concealed by the remote", "busy <= 0.5 %", [](const Column& c) { return percent(c.figures->remote_concealed); }},
        {"mic -> remote: median (n)", "<= Chromium's", [](const Column& c) { return latency(c.figures->mic_pairs, false); }},
        {"mic -> remote: p90", "", [](const Column& c) { return latency(c.figures->mic_pairs, true); }},
        {"speaker: silent 10 ms blocks", "idle 0; busy <= 0.5 %",
         [](const Column& c) {
             return percent(c.figures->silent.share()) + " (" + std::to_string(c.figures->silent.silent.size()) + ")";
         }},
        {"speaker: concealed by the client", "",
         [](const Column& c) {
             return c.figures->client_concealed ? percent(c.figures->client_concealed) : c.figures->client_concealed_note;
         }},
        {"remote -> speaker: median (n)", "<= Chromium's",
         [](const Column& c) { return latency(c.figures->speaker_pairs, false); }},
        {"remote -> speaker: p90", "", [](const Column& c) { return latency(c.figures->speaker_pairs, true); }},
        {"recovery after 200 ms freeze (to)", "<= 3 s",
         [](const Column& c) {
             char text[48];
             const double to = c.figures->recovery_baseline_ms.value_or(0.0);
             if (!c.figures->recovery_s) {
                 std::snprintf(text, sizeof text, "not back (%.0f ms)", to);
             } else {
                 std::snprintf(text, sizeof text, "%.1f s (%.0f ms)", *c.figures->recovery_s, to);
             }
             return c.figures->recovery_baseline_ms ? std::string(text) : std::string("n/a");
         }},
        {"CPU, % of one core", "<= 7.2 % (aim 5 %)",
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.1f %%", c.figures->cpu_percent);
             return std::string(text);
         }},
        {"PSS, MiB (mean; processes)", "",
         [](const Column& c) {
             char text[48];
             std::snprintf(text, sizeof text, "%.1f (%d)", c.figures->pss_mean_mib, c.figures->processes);
             return std::string(text);
         }},
        {"load average at start", "",
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.2f", c.figures->load_start);
             return std::string(text);
         }},
    };
    const int label_w = 34, target_w = 24, cell_w = 19;
    std::printf("\n%-*s %-*s", label_w, "", target_w, "target (helper)");
    for (const auto& c : columns) std::printf(" %*s", cell_w, c.title.c_str());
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("%-*s %-*s", label_w, row.label.c_str(), target_w, row.target.c_str());
        for (const auto& c : columns) {
            std::string text = c.figures->failure.empty() || row.label.rfind("recovery", 0) == 0 ? row.cell(c) : "failed";
            if (text.size() > static_cast<std::size_t>(cell_w)) text = text.substr(0, cell_w);
            std::printf(" %*s", cell_w, text.c_str());
        }
        std::printf("\n");
    }
}

// The helper's figures against the issues' targets, one line each.
void print_verdicts(const std::vector<Column>& columns) {
    std::printf("\nhelper against the targets:\n");
    auto chromium_of = [&](const Column& helper) -> const Figures* {
        for (const auto& c : columns) {
            if (!c.helper && c.busy == helper.busy) return c.figures;
        }
        return nullptr;
    };
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    for (const auto& c : columns) {
        if (!c.helper) continue;
        const Figures& f = *c.figures;
        const char* cond = c.busy ? "busy" : "idle";
        if (!f.failure.empty()) {
            std::printf("  %s: the call failed: %s\n", cond, f.failure.c_str());
            continue;
        }
        const double shed = f.dropped_frames ? static_cast<double>(*f.dropped_frames) / std::max(f.call_frames, 1.0) : 0;
        if (!c.busy) {
            std::printf("  idle: 0 frames shed, 0 \"dropped\": %s\n", verdict(f.dropped_frames == 0u && f.dropped_events == 0));
            std::printf("  idle: no silent block: %s\n", verdict(f.silent.silent.empty() && f.silent.blocks > 0));
        } else {
            const double concealed = f.remote_concealed.value_or(1.0);
            std::printf("  busy: <= 0.5 %% shed or concealed (shed %.2f %%, concealed %.2f %%): %s\n", shed * 100,
                        concealed * 100, verdict(shed <= BUSY_SHARE_TARGET && concealed <= BUSY_SHARE_TARGET));
            std::printf("  busy: <= 0.5 %% silent blocks (%.2f %%): %s\n", f.silent.share() * 100,
                        verdict(f.silent.blocks > 0 && f.silent.share() <= BUSY_SHARE_TARGET));
        }
        if (const Figures* ref = chromium_of(c); ref && ref->failure.empty()) {
            const auto mine_up = delays_of(f.mic_pairs), theirs_up = delays_of(ref->mic_pairs);
            const auto mine_down = delays_of(f.speaker_pairs), theirs_down = delays_of(ref->speaker_pairs);
            if (!mine_up.empty() && !theirs_up.empty()) {
                const double a = summarise(mine_up).median, b = summarise(theirs_up).median;
                std::printf("  %s: mic -> remote median %.1f ms <= Chromium's %.1f ms: %s\n", cond, a, b, verdict(a <= b));
            }
            if (!mine_down.empty() && !theirs_down.empty()) {
                const double a = summarise(mine_down).median, b = summarise(theirs_down).median;
                std::printf("  %s: remote -> speaker median %.1f ms <= Chromium's %.1f ms: %s\n", cond, a, b,
                            verdict(a <= b));
            }
        }
        std::printf("  %s: back within 20 ms of the delay within 3 s of a 200 ms freeze (%s): %s\n", cond,
                    f.recovery_s ? (std::to_string(*f.recovery_s).substr(0, 4) + " s; " + f.recovery_note).c_str()
                                 : f.recovery_note.c_str(),
                    verdict(f.recovery_s && *f.recovery_s <= RECOVERY_TARGET_S));
        if (!c.busy) {
            std::printf("  idle: CPU %.1f %% <= %.1f %% (aim %.0f %%): %s%s\n", f.cpu_percent, CPU_TARGET, CPU_AIM,
                        verdict(f.cpu_percent <= CPU_TARGET), f.cpu_percent <= CPU_AIM ? ", aim met" : "");
        }
    }
}

}  // namespace varnel::bench
