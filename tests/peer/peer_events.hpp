// Test helpers around the peer-event channel: a collector that keeps every event it has
// read and waits for the one a test needs, with a deadline. The remote's loss reports, which
// come every few seconds of a call, are kept apart from the events a test lists.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peer/peer.hpp"

namespace varnel::testing {

inline std::string describe(const PeerEvent& event) {
    struct {
        std::string operator()(const PeerConnected&) const { return "Connected"; }
        std::string operator()(const PeerDcOpen&) const { return "DcOpen"; }
        std::string operator()(const PeerDcError& e) const { return "DcError(" + e.message + ")"; }
        std::string operator()(const PeerClosed& e) const { return "Closed(" + std::string(close_reason_text(e.reason)) + ")"; }
        std::string operator()(const PeerRemoteLoss& e) const { return "RemoteLoss(" + std::to_string(e.fraction) + ")"; }
    } visitor;
    return std::visit(visitor, event);
}

class EventLog {
public:
    EventLog() {
        auto [tx, rx] = make_channel<PeerEvent>();
        sender_ = std::move(tx);
        receiver_ = std::move(rx);
    }

    PeerEventSender sender() const { return sender_; }
    void close_receiver() {
        receiver_.close();
        receiver_closed_ = true;
    }

    // Drops the log's own sender and waits until every other one is gone too: true once
    // whatever was given a sender (a peer, its handlers, its threads) has let go of it.
    bool all_senders_gone(std::chrono::milliseconds timeout) {
        sender_.reset();
        if (receiver_closed_) return true;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto event = receiver_.recv_until(deadline)) seen_.push_back(*event);
        return receiver_.closed();
    }

    // Reads events until one described as `wanted` (e.g. "Connected") arrives or the
    // deadline passes; true when it did (also when it was read earlier).
    bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
        return wait_until([&](const PeerEvent& e) { return describe(e) == wanted; }, timeout);
    }
    bool wait_until(const std::function<bool(const PeerEvent&)>& pred,
                    std::chrono::milliseconds timeout) {
        for (const PeerEvent& e : seen_) {
            if (pred(e)) return true;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto event = receiver_.recv_until(deadline)) {
            seen_.push_back(*event);
            if (pred(*event)) return true;
        }
        return false;
    }
    // Reads events until `count` loss reports have arrived in all, or the deadline passes.
    bool wait_for_loss_reports(std::size_t count, std::chrono::milliseconds timeout) {
        std::size_t reports = 0;
        return wait_until(
            [&](const PeerEvent& e) { return std::holds_alternative<PeerRemoteLoss>(e) && ++reports >= count; },
            timeout);
    }
    // Everything that is queued now, added to the log; listed without the loss reports.
    const std::vector<std::string>& drain() {
        std::optional<PeerEvent> event;
        while (receiver_.try_recv(event) == TryRecv::Value) seen_.push_back(*event);
        described_.clear();
        for (const PeerEvent& e : seen_) {
            if (!std::holds_alternative<PeerRemoteLoss>(e)) described_.push_back(describe(e));
        }
        return described_;
    }
    // The fractions of the loss reports read so far, in order.
    std::vector<double> loss_reports() {
        drain();
        std::vector<double> out;
        for (const PeerEvent& e : seen_) {
            if (const auto* loss = std::get_if<PeerRemoteLoss>(&e)) out.push_back(loss->fraction);
        }
        return out;
    }

private:
    PeerEventSender sender_;
    Receiver<PeerEvent> receiver_;
    bool receiver_closed_ = false;
    std::vector<PeerEvent> seen_;
    std::vector<std::string> described_;
};

}  // namespace varnel::testing
