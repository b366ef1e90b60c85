/*
 * Turns each call's Figures into text on stdout in three forms. The first is a table per link,
 * with one row per figure and one column per client and condition. The second is the helper's
 * verdicts, against fixed targets and against the Chromium column of the same condition; the third
 * is a markdown table over every link. Columns reach their figures through a pointer, and a call
 * whose failure text is set shows "failed" or "n/a" instead of its numbers. Each table row pairs a
 * label and targets with a function that formats one column's cell.
 */
#include "call_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "call_analysis.hpp"
#include "summary.hpp"

namespace varnel::bench {

using testing::OnsetPair;

namespace {

// Targets (from the microphone-path and speaker-path issues).
constexpr double BUSY_SHARE_TARGET = 0.005;
// Seconds from the end of the freeze until the delay is back, as Recovery measures it.
constexpr double RECOVERY_TARGET_S = 3.0;
// Both are in percent of one core; the target decides the verdict, and the aim only adds an "aim
// met" note.
constexpr double CPU_TARGET = 7.2;
constexpr double CPU_AIM = 5.0;
// On a simulated link (the network issue): the uplink under "lossy", where FEC makes it
// possible, and the time to "ready" against the browser's to an open data channel.
constexpr double LOSSY_UPLINK_CONCEALED_TARGET = 0.015;
// Added to Chromium's open-data-channel time before the helper's "ready" time is compared with it.
constexpr double READY_MARGIN_MS = 100.0;

// Any link name other than the direct path counts as simulated, "lossy" among them.
bool simulated(const std::string& link) { return link != DIRECT_PATH; }

// A share as a percentage: 0.0123 gives "1.23 %", and a missing share gives "n/a".
std::string percent(std::optional<double> share, int decimals = 2) {
    if (!share) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %%", decimals, *share * 100.0);
    return text;
}

// The median form shows how many pairs found their effect out of all pairs, e.g. "42.0 ms
// (18/20)"; the p90 form shows only the figure. No delays at all gives "n/a".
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

void print_table(const std::vector<Column>& columns, const std::string& link) {
    // A target that is the same on every link, or one for the direct path and one for a
    // simulated link.
    struct Target {
        // Shown on the direct path.
        std::string direct;
        // Shown on any simulated link.
        std::string simulated;
    };
    const auto same = [](std::string text) { return Target{text, text}; };
    struct Row {
        std::string label;
        Target target;
        std::function<std::string(const Column&)> cell;
    };
    // The target text of rows where the helper is to match or beat the browser's column.
    const std::string chromiums = "<= Chromium's";
    const std::vector<Row> rows = {
        {"mic: frames shed (\"dropped\")", same("idle 0; busy <= 0.5 %"),
         [](const Column& c) {
             // Shows "-" when no dropped count was reported, as for the browser. Otherwise it
             // shows the count and its share of the call's frames: 12 of 2400 gives "12 (0.50 %)".
             // The max with 1 avoids dividing by zero.
             if (!c.figures->dropped_frames) return std::string("-");
             const double frames = static_cast<double>(*c.figures->dropped_frames);
             return std::to_string(*c.figures->dropped_frames) + " (" +
                    percent(frames / std::max(c.figures->call_frames, 1.0)) + ")";
         }},
        {"mic: \"dropped\" events", same("idle 0"),
         [](const Column& c) { return c.figures->dropped_frames ? std::to_string(c.figures->dropped_events) : "-"; }},
        {"mic: concealed by the remote", {"busy <= 0.5 %", ""},
         [](const Column& c) { return percent(c.figures->remote_concealed); }},
        {"mic: concealed by the remote, call",
         {chromiums, link == "lossy" ? chromiums + "; <= 1.5 %" : chromiums},
         [](const Column& c) { return percent(c.figures->remote_concealed_call); }},
        {"mic -> remote: median (n)", same(chromiums), [](const Column& c) { return latency(c.figures->mic_pairs, false); }},
        {"mic -> remote: p90", same(""), [](const Column& c) { return latency(c.figures->mic_pairs, true); }},
        {"speaker: silent 10 ms blocks", {"idle 0; busy <= 0.5 %", chromiums},
         [](const Column& c) {
             // The share of silent blocks, then how many there were.
             return percent(c.figures->silent.share()) + " (" + std::to_string(c.figures->silent.silent.size()) + ")";
         }},
        {"speaker: 8 s tone, silent / off-level", same(chromiums),
         [](const Column& c) {
             const ToneBlocks& t = c.figures->tone;
             if (t.blocks == 0) return std::string("n/a");
             return percent(t.silent_share()) + " / " + percent(t.off_level_share());
         }},
        {"speaker: concealed by the client", same(""),
         [](const Column& c) {
             // Without a concealed share, the client's note is shown instead, e.g. "not reported"
             // from the helper's finish.
             return c.figures->client_concealed ? percent(c.figures->client_concealed) : c.figures->client_concealed_note;
         }},
        {"remote -> speaker: median (n)", same(chromiums),
         [](const Column& c) { return latency(c.figures->speaker_pairs, false); }},
        {"remote -> speaker: p90", same(""), [](const Column& c) { return latency(c.figures->speaker_pairs, true); }},
        {"answer -> \"ready\" (Chromium: DC open)", same(chromiums + " + 100 ms"),
         [](const Column& c) {
             if (!c.figures->ready_ms) return std::string("n/a");
             char text[32];
             std::snprintf(text, sizeof text, "%.0f ms", *c.figures->ready_ms);
             return std::string(text);
         }},
        {"recovery after 200 ms freeze (to)", same("<= 3 s"),
         [](const Column& c) {
             char text[48];
             // The cell is "n/a" whenever no baseline was found, whatever recovery_s holds.
             // Otherwise it shows the time back, or "not back", with the baseline in brackets.
             const double to = c.figures->recovery_baseline_ms.value_or(0.0);
             if (!c.figures->recovery_s) {
                 std::snprintf(text, sizeof text, "not back (%.0f ms)", to);
             } else {
                 std::snprintf(text, sizeof text, "%.1f s (%.0f ms)", *c.figures->recovery_s, to);
             }
             return c.figures->recovery_baseline_ms ? std::string(text) : std::string("n/a");
         }},
        {"CPU, % of one core", same("<= 7.2 % (aim 5 %)"),
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.1f %%", c.figures->cpu_percent);
             return std::string(text);
         }},
        {"PSS, MiB (mean; processes)", same(""),
         [](const Column& c) {
             char text[48];
             std::snprintf(text, sizeof text, "%.1f (%d)", c.figures->pss_mean_mib, c.figures->processes);
             return std::string(text);
         }},
        {"load average at start", same(""),
         [](const Column& c) {
             char text[32];
             std::snprintf(text, sizeof text, "%.2f", c.figures->load_start);
             return std::string(text);
         }},
    };
    // Column widths in characters; cells longer than cell_w are cut, not wrapped.
    const int label_w = 38, target_w = 24, cell_w = 19;
    std::printf("\nlink: %s\n%-*s %-*s", link.c_str(), label_w, "", target_w, "target (helper)");
    for (const auto& c : columns) std::printf(" %*s", cell_w, c.title.c_str());
    std::printf("\n");
    for (const auto& row : rows) {
        // Each row shows one of its two targets, picked by the link.
        const std::string& target = simulated(link) ? row.target.simulated : row.target.direct;
        std::printf("%-*s %-*s", label_w, row.label.c_str(), target_w, target.c_str());
        for (const auto& c : columns) {
            // A failed call shows "failed" in every row except the one whose label starts with
            // "recovery", which still shows its figures.
            std::string text = c.figures->failure.empty() || row.label.rfind("recovery", 0) == 0 ? row.cell(c) : "failed";
            if (text.size() > static_cast<std::size_t>(cell_w)) text = text.substr(0, cell_w);
            std::printf(" %*s", cell_w, text.c_str());
        }
        std::printf("\n");
    }
}

namespace {

// The browser's column beside a helper's: the same condition, a call that went through.
const Figures* chromium_beside(const std::vector<Column>& columns, const Column& helper) {
    // Takes the first browser column with the same busy condition. If that call failed there is no
    // reference, and no later column is tried.
    for (const auto& c : columns) {
        if (!c.helper && c.busy == helper.busy) return c.figures->failure.empty() ? c.figures : nullptr;
    }
    return nullptr;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

// The helper's figures against the issues' targets, one line each.
void print_verdicts(const std::vector<Column>& columns, const std::string& link) {
    std::printf("\nhelper against the targets (link: %s):\n", link.c_str());
    for (const auto& c : columns) {
        if (!c.helper) continue;
        const Figures& f = *c.figures;
        const char* cond = c.busy ? "busy" : "idle";
        if (!f.failure.empty()) {
            std::printf("  %s: the call failed: %s\n", cond, f.failure.c_str());
            continue;
        }
        // Without a dropped count, the shed share is taken as 0.
        const double shed = f.dropped_frames ? static_cast<double>(*f.dropped_frames) / std::max(f.call_frames, 1.0) : 0;
        if (!c.busy) {
            // An absent dropped count does not compare equal to 0, so it is not met.
            std::printf("  idle: 0 frames shed, 0 \"dropped\": %s\n", verdict(f.dropped_frames == 0u && f.dropped_events == 0));
        } else if (simulated(link)) {
            std::printf("  busy: <= 0.5 %% shed (%.2f %%): %s\n", shed * 100, verdict(shed <= BUSY_SHARE_TARGET));
        }
        // On the direct path the speaker and the uplink have targets of their own; a simulated
        // link loses what it loses, and the browser beside it is the measure.
        if (!simulated(link) && !c.busy) {
            // Also needs at least one block measured, so an empty recording is not met.
            std::printf("  idle: no silent block: %s\n", verdict(f.silent.silent.empty() && f.silent.blocks > 0));
        } else if (!simulated(link)) {
            // A missing share is taken as 1, so it fails the target.
            const double concealed = f.remote_concealed.value_or(1.0);
            std::printf("  busy: <= 0.5 %% shed or concealed (shed %.2f %%, concealed %.2f %%): %s\n", shed * 100,
                        concealed * 100, verdict(shed <= BUSY_SHARE_TARGET && concealed <= BUSY_SHARE_TARGET));
            std::printf("  busy: <= 0.5 %% silent blocks (%.2f %%): %s\n", f.silent.share() * 100,
                        verdict(f.silent.blocks > 0 && f.silent.share() <= BUSY_SHARE_TARGET));
        }
        // Comparisons with the browser run only when its call under the same condition went
        // through.
        if (const Figures* ref = chromium_beside(columns, c)) {
            if (simulated(link)) {
                // The steady-tone comparison is made only on simulated links; on the direct path
                // the fixed targets above apply.
                std::printf("  %s: steady tone, silent blocks %.2f %% <= Chromium's %.2f %%: %s\n", cond,
                            f.silent.share() * 100, ref->silent.share() * 100,
                            verdict(f.silent.blocks > 0 && f.silent.share() <= ref->silent.share()));
            }
            // Skipped unless both clients measured the 8 s tone.
            if (f.tone.blocks > 0 && ref->tone.blocks > 0) {
                std::printf("  %s: 8 s tone, silent %.2f %% and off-level %.2f %% <= Chromium's %.2f %% and %.2f %%: %s\n",
                            cond, f.tone.silent_share() * 100, f.tone.off_level_share() * 100,
                            ref->tone.silent_share() * 100, ref->tone.off_level_share() * 100,
                            verdict(f.tone.silent_share() <= ref->tone.silent_share() &&
                                    f.tone.off_level_share() <= ref->tone.off_level_share()));
            }
            if (f.remote_concealed_call && ref->remote_concealed_call) {
                std::printf("  %s: the remote conceals %.2f %% of the call's uplink <= Chromium's %.2f %%: %s\n", cond,
                            *f.remote_concealed_call * 100, *ref->remote_concealed_call * 100,
                            verdict(*f.remote_concealed_call <= *ref->remote_concealed_call));
            }
            // The up and down medians are compared only when both sides have at least one delay.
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
            // For example, a helper at 350 ms against Chromium's 300 ms passes, since 350 <= 300 +
            // 100.
            if (f.ready_ms && ref->ready_ms) {
                std::printf("  %s: answer -> \"ready\" %.0f ms <= Chromium's to an open data channel %.0f ms + %.0f ms: %s\n",
                            cond, *f.ready_ms, *ref->ready_ms, READY_MARGIN_MS,
                            verdict(*f.ready_ms <= *ref->ready_ms + READY_MARGIN_MS));
            }
        }
        // On the lossy link, a missing share prints as 100 % and is not met.
        if (link == "lossy") {
            const double concealed = f.remote_concealed_call.value_or(1.0);
            std::printf("  %s: the remote conceals %.2f %% of the call's uplink <= 1.5 %%: %s\n", cond, concealed * 100,
                        verdict(f.remote_concealed_call && concealed <= LOSSY_UPLINK_CONCEALED_TARGET));
        }
        // to_string gives six decimals, which are cut to four characters: 1.25 becomes "1.25" and
        // 12.5 becomes "12.5". Without a recovery time only the note is shown, and the verdict is
        // not met.
        std::printf("  %s: back within 20 ms of the delay within 3 s of a 200 ms freeze (%s): %s\n", cond,
                    f.recovery_s ? (std::to_string(*f.recovery_s).substr(0, 4) + " s; " + f.recovery_note).c_str()
                                 : f.recovery_note.c_str(),
                    verdict(f.recovery_s && *f.recovery_s <= RECOVERY_TARGET_S));
        // CPU is judged only for the idle call.
        if (!c.busy) {
            std::printf("  idle: CPU %.1f %% <= %.1f %% (aim %.0f %%): %s%s\n", f.cpu_percent, CPU_TARGET, CPU_AIM,
                        verdict(f.cpu_percent <= CPU_TARGET), f.cpu_percent <= CPU_AIM ? ", aim met" : "");
        }
    }
}

void print_summary(const std::vector<LinkColumns>& links) {
    // "helper / Chromium" of one figure; "n/a" for a client that did not run or failed.
    const auto pair = [](const Figures* helper, const Figures* browser,
                         const std::function<std::string(const Figures&)>& cell) {
        // A missing or failed client reads "n/a" on its side of the slash.
        const auto one = [&](const Figures* f) { return f && f->failure.empty() ? cell(*f) : std::string("n/a"); };
        return one(helper) + " / " + one(browser);
    };
    const auto median_ms = [](const std::vector<OnsetPair>& pairs) {
        const auto delays = delays_of(pairs);
        // Rounded to whole milliseconds.
        return delays.empty() ? std::string("n/a") : std::to_string(std::lround(summarise(delays).median));
    };
    std::printf("\nevery link, helper / Chromium (markdown):\n\n"
                "| link | speaker: silent 10 ms blocks in an 8 s tone | blocks off its level by > 50 %% | "
                "the remote conceals of the uplink (call) | latency down, ms | latency up, ms | "
                "answer to ready / open data channel, ms |\n|---|---|---|---|---|---|---|\n");
    // One markdown row per link and condition, idle before busy, skipped when neither client ran.
    for (const auto& link : links) {
        for (bool busy : {false, true}) {
            const Figures* helper = nullptr;
            const Figures* browser = nullptr;
            for (const auto& c : link.columns) {
                if (c.busy != busy) continue;
                (c.helper ? helper : browser) = c.figures;
            }
            if (!helper && !browser) continue;
            std::printf("| %s%s | %s | %s | %s | %s | %s | %s |\n", link.link.c_str(), busy ? ", busy" : "",
                        pair(helper, browser, [](const Figures& f) { return percent(f.tone.silent_share()); }).c_str(),
                        pair(helper, browser, [](const Figures& f) { return percent(f.tone.off_level_share()); }).c_str(),
                        pair(helper, browser, [](const Figures& f) { return percent(f.remote_concealed_call); }).c_str(),
                        pair(helper, browser, [&](const Figures& f) { return median_ms(f.speaker_pairs); }).c_str(),
                        pair(helper, browser, [&](const Figures& f) { return median_ms(f.mic_pairs); }).c_str(),
                        pair(helper, browser, [](const Figures& f) {
                            // Whole milliseconds, or "n/a" when the client gave no time.
                            return f.ready_ms ? std::to_string(std::lround(*f.ready_ms)) : std::string("n/a");
                        }).c_str());
        }
    }
}

}  // namespace varnel::bench
