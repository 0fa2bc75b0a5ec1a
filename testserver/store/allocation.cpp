// Serial numbers and MAC addresses handed out: each committed before it is returned, the
// allocations that arrive at once committed together (group commit, database.h).

#include "testserver/store/database.h"

namespace tktest {

struct Database::PendingAllocation {
  PoolTable table;
  int64_t session;
  Pool pool;
  int64_t time;
  AllocResult result = AllocResult::kFailed;
  uint64_t value = 0;
  bool done = false;
};

// Group commit: the caller that finds no commit under way takes every allocation waiting
// (its own among them) and commits them; the others wait for it and find their results.
AllocResult Database::Allocate(PoolTable table, int64_t session, const Pool& pool, int64_t time,
                               uint64_t* value) {
  PendingAllocation me{table, session, pool, time};
  std::unique_lock<std::mutex> queue(queue_mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (committing_) {
      queue_done_.wait(queue);
      continue;
    }
    committing_ = true;
    std::vector<PendingAllocation*> batch;
    batch.swap(queue_);
    queue.unlock();
    CommitAllocations(batch);
    queue.lock();
    for (PendingAllocation* p : batch) p->done = true;
    committing_ = false;
    queue_done_.notify_all();
  }
  if (me.result == AllocResult::kOk) *value = me.value;
  return me.result;
}

void Database::CommitAllocations(const std::vector<PendingAllocation*>& batch) {
  std::lock_guard<std::mutex> lock(mu_);
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    std::vector<PendingAllocation*> group;
    for (PendingAllocation* p : batch)
      if (p->table == table) group.push_back(p);
    if (group.empty() || AllocateTogether(table, group) || group.size() == 1) continue;
    // The database refused the shared transaction: each allocation goes again on its own, so
    // one that cannot be stored does not fail the others.
    for (PendingAllocation* p : group) AllocateTogether(table, {p});
  }
}

bool Database::AllocateTogether(PoolTable table, const std::vector<PendingAllocation*>& group) {
  SqlBackend& b = *backend_;
  const std::string name = PoolTableName(table);
  const auto failed = [&group] {
    for (PendingAllocation* p : group) p->result = AllocResult::kFailed;
    return false;
  };
  if (!b.BeginAllocation(table)) return failed();
  for (PendingAllocation* p : group) {
    bool ok = false;
    std::vector<SqlRow> rows =
        Query("SELECT MAX(value) FROM " + name + " WHERE value BETWEEN ?1 AND ?2",
              {SqlKey(p->pool.first), SqlKey(p->pool.last)}, &ok);
    if (!ok || rows.size() != 1) {
      b.Rollback();
      return failed();
    }
    uint64_t next = p->pool.first;
    if (!rows[0].IsNull(0)) next = static_cast<uint64_t>(rows[0].Int(0)) + 1;
    if (next > p->pool.last || next < p->pool.first) {
      p->result = AllocResult::kExhausted;
      continue;
    }
    if (!b.Run("INSERT INTO " + name + "(value, session, time) VALUES(?1, ?2, ?3)",
               {SqlKey(next), p->session, p->time})) {
      b.Rollback();
      return failed();
    }
    p->value = next;
    p->result = AllocResult::kOk;
  }
  if (!b.Commit()) {
    b.Rollback();
    return failed();
  }
  return true;
}

size_t Database::AllocationsWaiting() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return queue_.size();
}

AllocResult Database::AllocateSerial(int64_t session, const Pool& pool, int64_t time,
                                     uint64_t* value) {
  return Allocate(PoolTable::kSerials, session, pool, time, value);
}

AllocResult Database::AllocateMac(int64_t session, const Pool& pool, int64_t time,
                                  uint64_t* value) {
  return Allocate(PoolTable::kMacs, session, pool, time, value);
}

}  // namespace tktest
