// A test server store's backend that fails on request: it passes every call to a real backend
// (SQLite or PostgreSQL) until a test arms one of its failures, so that a test can show what the
// store and the server do when the database lets them down at each step:
//   - FailCommits(n): the next n commits fail; the transaction is not committed (the store's
//     rollback that follows ends it on the real database);
//   - FailStatements(text, n): the next n statements whose SQL contains text fail unrun;
//   - Drop() / Restore(): every call fails, as on a connection that is gone, until restored;
//   - BeforeStatement(text, action): runs action once, just before the next statement whose
//     SQL contains text goes to the database (a test that ends the real connection there).
// Real() reaches the backend underneath, on the store's own connection (a setting read back
// there is the one the store runs with).
//
// Test-only, header-only. The flags may be set from the test's thread while the server's
// threads use the backend (Database serialises its own calls).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testserver/store/sql_backend.h"

namespace testing_support {

class FailingSqlBackend : public tktest::SqlBackend {
 public:
  explicit FailingSqlBackend(std::unique_ptr<tktest::SqlBackend> real) : real_(std::move(real)) {}

  void FailCommits(int n) { commits_to_fail_ = n; }
  void FailStatements(const std::string& text, int n) {
    std::lock_guard<std::mutex> lock(mu_);
    statement_text_ = text;
    statements_to_fail_ = n;
  }
  void BeforeStatement(const std::string& text, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mu_);
    before_text_ = text;
    before_action_ = std::move(action);
  }
  void Drop() { dropped_ = true; }
  void Restore() { dropped_ = false; }
  // How many armed failures have struck.
  int failures() const { return failures_; }

  tktest::SqlBackend& Real() { return *real_; }

  std::string Description() const override { return real_->Description(); }
  std::string ColumnTypeName(tktest::ColumnType type) const override {
    return real_->ColumnTypeName(type);
  }
  bool Run(const std::string& sql, const std::vector<tktest::SqlValue>& values,
           std::vector<tktest::SqlRow>* rows) override {
    if (Struck(dropped_)) return false;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (before_action_ && sql.find(before_text_) != std::string::npos) {
        action.swap(before_action_);
      }
      if (statements_to_fail_ > 0 && sql.find(statement_text_) != std::string::npos) {
        --statements_to_fail_;
        ++failures_;
        return false;
      }
    }
    if (action) action();
    return real_->Run(sql, values, rows);
  }
  bool Begin() override { return !Struck(dropped_) && real_->Begin(); }
  bool BeginAllocation(tktest::PoolTable table) override {
    return !Struck(dropped_) && real_->BeginAllocation(table);
  }
  bool BeginSchemaChange() override { return !Struck(dropped_) && real_->BeginSchemaChange(); }
  bool Commit() override {
    if (Struck(dropped_)) return false;
    int n = commits_to_fail_.load();
    while (n > 0 && !commits_to_fail_.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) {
      ++failures_;
      return false;
    }
    return real_->Commit();
  }
  void Rollback() override {
    if (!dropped_) real_->Rollback();
  }
  std::string Error() const override {
    return dropped_ ? "connection dropped (test)" : real_->Error();
  }

 private:
  bool Struck(bool dropped) {
    if (dropped) ++failures_;
    return dropped;
  }

  std::unique_ptr<tktest::SqlBackend> real_;
  std::atomic<int> commits_to_fail_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::string statement_text_;
  std::string before_text_;
  std::function<void()> before_action_;
  int statements_to_fail_ = 0;
};

}  // namespace testing_support
