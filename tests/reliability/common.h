// What the reliability tests share: the fake Discord with its certificate,
// the program started against it, and commands that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "fake_discord.h"
#include "test_ca.h"

namespace reliability {

inline const std::string kToken = "MTAwMDAwMDAwMDAwMDAwMDAx.RelSekret42.zZ9_-tok";
inline const std::string kPrefix = "!rel";

// The numeric value of a field of an event, 0 when absent.
inline long long Num(const e2e::Event& ev, const std::string& field) {
  auto it = ev.find(field);
  return it == ev.end() ? 0 : std::atoll(it->second.c_str());
}

class FakeAndProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCa();
    leaf_ = new testsupport::TestCa::Leaf(ca_->Issue("discord", {"discord.com", "gateway.discord.gg"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  // Starts the fake with the certificate given (the trusted one by default).
  void StartFake(const testsupport::TestCa::Leaf* leaf = nullptr) {
    if (leaf == nullptr) leaf = leaf_;
    fake_ = std::make_unique<e2e::FakeDiscord>(E2E_FAKE_SCRIPT, leaf->cert_file, leaf->key_file);
    ASSERT_NE(fake_->port(), 0) << fake_->Transcript();
  }

  void SetUp() override {
    if (!e2e::PythonWebsocketsAvailable()) GTEST_SKIP() << "/usr/bin/python3 cannot import websockets";
  }

  void TearDown() override {
    if (program_) program_->Kill();
    if (HasFailure() && program_) {
      std::string err = program_->Stderr();
      if (err.size() > 20000) err = "..." + err.substr(err.size() - 20000);
      std::cerr << "--- program's stderr (end) ---\n" << err << "\n";
    }
    if (HasFailure() && fake_) {
      std::string t = fake_->Transcript();
      if (t.size() > 20000) t = "..." + t.substr(t.size() - 20000);
      std::cerr << "--- fake's events (end) ---\n" << t << "\n";
    }
  }

  // The program with the config given (a good one by default), its proxy
  // being port (the fake's by default).
  void StartProgram(const std::string& config = "", int port = 0) {
    std::string c = config.empty()
                        ? R"({"token":)" + e2e::Quote(kToken) + R"(,"botPrefix":)" + e2e::Quote(kPrefix) + "}"
                        : config;
    program_ = std::make_unique<e2e::Program>(E2E_REPLYBOT, c, port != 0 ? port : fake_->port(), ca_->ca_file());
    ASSERT_TRUE(program_->started());
  }

  // Sends a command to the fake and checks that it was carried out.
  e2e::Event Do(const std::string& command) {
    e2e::Event done = fake_->Command(command);
    EXPECT_FALSE(done.empty()) << "no answer to " << command;
    EXPECT_EQ(done.count("error"), 0u) << command << ": " << done["error"];
    return done;
  }

  // Waits until the program has sent its first heartbeat on connection conn.
  bool WaitOnline(const std::string& conn = "1") {
    return fake_->WaitFor(e2e::Where({{"ev", "frame"}, {"conn", conn}, {"op", "1"}}), 0,
                          std::chrono::seconds(60))
        .has_value();
  }

  static testsupport::TestCa* ca_;
  static testsupport::TestCa::Leaf* leaf_;
  std::unique_ptr<e2e::FakeDiscord> fake_;
  std::unique_ptr<e2e::Program> program_;
};

inline testsupport::TestCa* FakeAndProgram::ca_ = nullptr;
inline testsupport::TestCa::Leaf* FakeAndProgram::leaf_ = nullptr;

}  // namespace reliability
