// LinkModel: what one direction of a simulated network link does to each packet: drop it,
// or deliver it after a delay. Seeded, so a run can be repeated packet for packet; pure (the
// time is passed in), so tests drive it without sockets. UdpRelay runs one per direction.
//
// A profile (LinkProfile) describes a link:
// - delay: a fixed part plus jitter, exponential (a mean) or uniform (± a half width);
//   with keep_order a packet never overtakes an earlier one (a FIFO link: a late packet
//   holds up those behind it), otherwise each packet's delay is its own and packets swap.
// - loss: Gilbert's two-state model. Each packet first moves the state (good to bad with
//   loss_enter, bad to good with loss_leave), then is lost if the state is bad. Random loss
//   is the case loss_enter + loss_leave = 1; the lost share is loss_enter / (loss_enter +
//   loss_leave) and a burst lasts 1 / loss_leave packets on average.
// - stalls: every stall_every_s (uniform in the range) the link delivers nothing for
//   stall_ms (uniform in the range); what falls due meanwhile comes out at its end, at once
//   and in order, as Wi-Fi does after a scan or a retry storm. The stall schedule depends on
//   the seed only, so both directions of one relay stall together.
//
// Profiles by name (profile()): "clean" (the relay alone), "wifi", "lossy", "bursty".
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

enum class Jitter { None, Exponential, Uniform };

struct LinkProfile {
    std::string name;
    double delay_ms = 0.0;
    Jitter jitter = Jitter::None;
    double jitter_ms = 0.0;  // Exponential: the mean; Uniform: half the width
    bool keep_order = true;
    double loss_enter = 0.0;  // per packet, good to bad
    double loss_leave = 1.0;  // per packet, bad to good
    double stall_every_min_s = 0.0;  // 0: no stalls
    double stall_every_max_s = 0.0;
    double stall_min_ms = 0.0;
    double stall_max_ms = 0.0;

    double loss_share() const { return loss_enter / (loss_enter + loss_leave); }
    double mean_burst_packets() const { return 1.0 / loss_leave; }
};

// Loss parameters for a lost share and a mean burst length (1: random loss).
struct LossModel {
    double enter;
    double leave;
};
LossModel burst_loss(double share, double mean_burst_packets);

// The named profile, or nullopt.
std::optional<LinkProfile> profile(std::string_view name);
// Every named profile, for tests and option help.
std::vector<std::string> profile_names();

// What happens to one packet.
struct Verdict {
    bool dropped = false;
    double deliver_ms = 0.0;  // when it leaves the link, on the caller's clock
    bool held = false;        // delivered at the end of a stall, later than its delay
};

class LinkModel {
public:
    // `direction` picks an independent stream of loss and jitter for each direction of a
    // relay that shares `seed`; the stalls depend on `seed` alone.
    LinkModel(LinkProfile profile, std::uint64_t seed, unsigned direction = 0);

    // A packet enters the link at now_ms (never earlier than the previous one's).
    Verdict next(double now_ms);

    const LinkProfile& profile() const { return profile_; }

private:
    struct Stall {
        double start_ms;
        double end_ms;
    };
    double uniform();  // [0, 1)
    double stall_uniform();
    double jitter_ms();
    // The end of the stall that covers t, or t itself; plans stalls as far as t.
    double after_stalls(double t);

    LinkProfile profile_;
    std::mt19937_64 random_;
    std::mt19937_64 stall_random_;
    bool bad_ = false;
    double last_deliver_ms_ = -1e300;
    double last_release_ms_ = -1e300;  // the end of the last stall that held a packet
    std::vector<Stall> stalls_;  // planned, in order; those that ended before now are dropped
    double planned_until_ms_ = 0.0;
};

}  // namespace varnel::testing
