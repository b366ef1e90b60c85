#include "link_model.hpp"

#include <algorithm>
#include <cmath>

namespace varnel::testing {

namespace {

// Seeds for the streams of one relay: splitmix64 of the seed and a stream number, so that
// nearby seeds give unrelated streams.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (stream + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
constexpr std::uint64_t STALL_STREAM = 0xffff;

// The distributions are written out rather than taken from <random>, whose algorithms each
// standard library chooses for itself: a seed means the same run everywhere.
double to_unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

LinkProfile make(std::string name, double delay_ms, Jitter jitter, double jitter_ms, bool keep_order, LossModel loss) {
    LinkProfile p;
    p.name = std::move(name);
    p.delay_ms = delay_ms;
    p.jitter = jitter;
    p.jitter_ms = jitter_ms;
    p.keep_order = keep_order;
    p.loss_enter = loss.enter;
    p.loss_leave = loss.leave;
    return p;
}

}  // namespace

LossModel burst_loss(double share, double mean_burst_packets) {
    const double leave = 1.0 / mean_burst_packets;
    return {share * leave / (1.0 - share), leave};
}

std::optional<LinkProfile> profile(std::string_view name) {
    if (name == "clean") return make("clean", 0.0, Jitter::None, 0.0, true, {0.0, 1.0});
    if (name == "wifi") {
        // 1 % lost in bursts of 3.3 packets; a stall of 120-250 ms every 3-9 s.
        LinkProfile p = make("wifi", 20.0, Jitter::Exponential, 8.0, true, {0.003, 0.3});
        p.stall_every_min_s = 3.0;
        p.stall_every_max_s = 9.0;
        p.stall_min_ms = 120.0;
        p.stall_max_ms = 250.0;
        return p;
    }
    if (name == "lossy") return make("lossy", 40.0, Jitter::Uniform, 25.0, false, burst_loss(0.05, 1.0));
    if (name == "bursty") return make("bursty", 30.0, Jitter::Exponential, 5.0, true, burst_loss(0.03, 4.0));
    return std::nullopt;
}

std::vector<std::string> profile_names() { return {"clean", "wifi", "lossy", "bursty"}; }

LinkModel::LinkModel(LinkProfile profile, std::uint64_t seed, unsigned direction)
    : profile_(std::move(profile)),
      random_(stream_seed(seed, direction)),
      stall_random_(stream_seed(seed, STALL_STREAM)) {}

double LinkModel::uniform() { return to_unit(random_()); }
double LinkModel::stall_uniform() { return to_unit(stall_random_()); }

double LinkModel::jitter_ms() {
    switch (profile_.jitter) {
        case Jitter::None:
            return 0.0;
        case Jitter::Exponential:
            return -profile_.jitter_ms * std::log1p(-uniform());
        case Jitter::Uniform:
            return profile_.jitter_ms * (2.0 * uniform() - 1.0);
    }
    return 0.0;
}

double LinkModel::after_stalls(double t) {
    if (profile_.stall_every_max_s <= 0.0) return t;
    while (planned_until_ms_ <= t) {
        const double every_s =
            profile_.stall_every_min_s + (profile_.stall_every_max_s - profile_.stall_every_min_s) * stall_uniform();
        const double start = planned_until_ms_ + every_s * 1000.0;
        const double length = profile_.stall_min_ms + (profile_.stall_max_ms - profile_.stall_min_ms) * stall_uniform();
        stalls_.push_back({start, start + length});
        planned_until_ms_ = start;
    }
    for (const Stall& s : stalls_) {
        if (t >= s.start_ms && t < s.end_ms) return s.end_ms;
    }
    return t;
}

Verdict LinkModel::next(double now_ms) {
    // Stalls that ended before now cannot hold anything any more.
    std::erase_if(stalls_, [&](const Stall& s) { return s.end_ms <= now_ms; });

    // Every packet draws its loss and its jitter, lost or not, so that one decision never
    // shifts the random numbers of the others.
    if (bad_) {
        bad_ = uniform() >= profile_.loss_leave;
    } else {
        bad_ = uniform() < profile_.loss_enter;
    }
    const double delay = std::max(0.0, profile_.delay_ms + jitter_ms());
    Verdict v;
    if (bad_) {
        v.dropped = true;
        return v;
    }
    const double own = now_ms + delay;
    const double t = profile_.keep_order ? std::max(own, last_deliver_ms_) : own;
    const double released = after_stalls(t);
    // Held: it comes out at the end of a stall, whether its own delay or the packets ahead
    // of it made it due during the stall.
    if (released > t) last_release_ms_ = released;
    v.held = released == last_release_ms_ && own < released;
    v.deliver_ms = released;
    last_deliver_ms_ = std::max(last_deliver_ms_, released);
    return v;
}

}  // namespace varnel::testing
