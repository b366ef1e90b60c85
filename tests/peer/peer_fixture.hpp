// PeerFixture: one real peer per test, on fresh pipes, its events collected by an EventLog,
// with this process's standard error captured. After the test the peer is closed; it must
// have let go of every event sender it was given, and standard error may hold only the
// peer's own state lines (and the summary of what a remote track played), so a pipeline
// error or a library's chatter fails the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "peer/peer.hpp"
#include "peer_events.hpp"
#include "stderr_capture.hpp"

namespace varnel::testing {

class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto peer = create_peer(pipes_, events_.sender());
        ASSERT_TRUE(peer.ok()) << peer.error();
        peer_ = std::move(peer).value();
    }

    void TearDown() override {
        if (peer_) peer_->close();
        peer_.reset();
        EXPECT_TRUE(events_.all_senders_gone(std::chrono::seconds(5)));
        for (const std::string& line : stderr_.take_new_lines()) {
            if (line.rfind("varnel-live: speaker: ", 0) == 0) continue;  // the playback summary at close
            EXPECT_THAT(line, ::testing::StartsWith("varnel-live: peer connection state ")) << line;
        }
    }

    StderrCapture stderr_;
    Pipes pipes_ = Pipes::create();
    EventLog events_;
    std::unique_ptr<Peer> peer_;
};

}  // namespace varnel::testing
