#pragma once
// Whether the user the system runs as is an administrator: the superuser,
// or a member of one of the groups that may administer the machine (sudo,
// wheel, admin). Tests decide the answer with ScopedAdministrator.

#include <string>
#include <vector>

namespace Platform::UserRights {

bool IsAdministrator();

// The rule itself, on given facts.
bool IsAdministratorFrom(unsigned userId, const std::vector<std::string>& groupNames);

// The facts of this process: its effective user and the names of its
// groups and of the user's groups in the group database.
unsigned CurrentUserId();
std::vector<std::string> CurrentGroupNames();

// Tests: IsAdministrator answers this for the guard's life (guards nest).
class ScopedAdministrator {
 public:
  explicit ScopedAdministrator(bool administrator);
  ~ScopedAdministrator();
  ScopedAdministrator(const ScopedAdministrator&) = delete;
  ScopedAdministrator& operator=(const ScopedAdministrator&) = delete;

 private:
  int previous_;
};

}  // namespace Platform::UserRights
