#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/PgCluster.h"
#include "support/ServerProcess.h"

namespace korvanta::test {

// A suite of route tests through one real server on the throwaway database: the server starts once for the
// suite, and every test starts with the farm-management tables empty.
class ServedDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.database = true});
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Port() != 0) << "the server did not start";
    db.ResetTables();
  }

  static int Port() { return server_->Port(); }

  PgCluster& db = PgCluster::Shared();
  static inline std::unique_ptr<ServerProcess> server_;
};

}  // namespace korvanta::test
