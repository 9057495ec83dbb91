// Sets or unsets environment variables for the life of a guard and puts the old values back,
// for tests of code that reads the process environment.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

class EnvGuard {
 public:
  using Var = std::pair<std::string, std::optional<std::string>>;

  // Sets each variable (nullopt unsets it).
  EnvGuard(std::initializer_list<Var> vars) {
    for (const auto& [name, value] : vars) {
      save(name);
      apply(name, value);
    }
  }
  EnvGuard(std::string name, std::optional<std::string> value)
      : EnvGuard({Var{std::move(name), std::move(value)}}) {}
  // Guards `name` without changing it yet.
  explicit EnvGuard(std::string name) { save(std::move(name)); }

  ~EnvGuard() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      apply(it->first, it->second);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets (nullopt: unsets) the first variable the guard holds.
  void set(const std::optional<std::string>& value) const { apply(m_saved.front().first, value); }
  void unset() const { set(std::nullopt); }

 private:
  void save(std::string name) {
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(std::move(name),
                         old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<Var> m_saved;
};

}  // namespace webtest
