/*
 * Gathers the effective user and its group names from the system and applies one rule to them.
 * IsAdministrator first asks the process-wide override and looks at the real facts only when none
 * is set. ScopedAdministrator swaps that override in and puts the earlier value back.
 */
#include "Platform/UserRights/UserRights.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "Corvane/Sys/Mutex.h"

namespace Platform::UserRights {
namespace {

// The answer a test decided: -1 none, else 0 or 1.
class Override {
 public:
  static Override& Instance() {
    // Never deleted, so it can still be used while other static objects are destroyed.
    static Override* instance = new Override();
    return *instance;
  }
  int Get() {
    Corvane::ScopedLock lock(mutex_);
    return value_;
  }
  // Reads and sets under one lock, so a guard gets exactly the value it replaced.
  int Exchange(int value) {
    Corvane::ScopedLock lock(mutex_);
    const int previous = value_;
    value_ = value;
    return previous;
  }

 private:
  Corvane::Mutex mutex_;
  int value_ = -1;
};

// Adds nothing when the group has no entry, the lookup fails or the name is already listed. The
// found name points into the local buffer, so it is copied.
void AddGroupName(gid_t gid, std::vector<std::string>& names) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name) {
    if (std::find(names.begin(), names.end(), found->gr_name) == names.end()) names.emplace_back(found->gr_name);
  }
}

}  // namespace

bool IsAdministratorFrom(unsigned userId, const std::vector<std::string>& groupNames) {
  if (userId == 0) return true;
  for (const auto& name : groupNames) {
    if (name == "sudo" || name == "wheel" || name == "admin") return true;
  }
  return false;
}

unsigned CurrentUserId() { return static_cast<unsigned>(geteuid()); }

std::vector<std::string> CurrentGroupNames() {
  std::vector<std::string> names;
  AddGroupName(getegid(), names);
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    // A failed getgroups returns -1, and the loop then does not run.
    for (int i = 0; i < got; ++i) AddGroupName(groups[static_cast<size_t>(i)], names);
  }
  // Membership the group database gives the user, which a session started
  // before a change may not carry yet.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* user = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user && user->pw_name) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the array is too small, getgrouplist returns -1 and puts the needed count in n; the
    // second call then has room.
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &n) < 0 && n > 64) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(user->pw_name, user->pw_gid, groups.data(), &n);
    }
    for (int i = 0; i < n && i < static_cast<int>(groups.size()); ++i)
      AddGroupName(groups[static_cast<size_t>(i)], names);
  }
  return names;
}

bool IsAdministrator() {
  if (const int forced = Override::Instance().Get(); forced >= 0) return forced == 1;
  return IsAdministratorFrom(CurrentUserId(), CurrentGroupNames());
}

ScopedAdministrator::ScopedAdministrator(bool administrator)
    : previous_(Override::Instance().Exchange(administrator ? 1 : 0)) {}

// Guards must end in the reverse order of their making, or an older value is put back too early.
ScopedAdministrator::~ScopedAdministrator() { Override::Instance().Exchange(previous_); }

}  // namespace Platform::UserRights
