#include "support/signed_in_user_memory.h"

#include <stdexcept>

namespace norvo {

int SignedInUserMemory::add(std::string holder, Forget forget) {
  const int id = nextId_++;
  holders_.emplace(id, Holder{std::move(holder), std::move(forget)});
  return id;
}

void SignedInUserMemory::remove(int id) { holders_.erase(id); }

void SignedInUserMemory::clear() { holders_.clear(); }

std::vector<std::string> SignedInUserMemory::holders() const {
  std::vector<std::string> names;
  for (const auto& [id, holder] : holders_) names.push_back(holder.name);
  return names;
}

void SignedInUserMemory::forgetAll() {
  std::string failed;
  // A copy: a holder may add or remove holders while it forgets.
  const auto holders = holders_;
  for (const auto& [id, holder] : holders) {
    if (!holder.forget) continue;
    try {
      holder.forget();
    } catch (const std::exception& e) {
      failed += (failed.empty() ? "" : "; ") + holder.name + ": " + e.what();
    } catch (...) {
      failed += (failed.empty() ? "" : "; ") + holder.name + ": unknown error";
    }
  }
  if (!failed.empty()) throw std::runtime_error(failed);
}

SignedInUserMemory& signedInUserMemory() {
  // Never destroyed: its holders are the module's, gone before exit.
  static auto* memory = new SignedInUserMemory();
  return *memory;
}

}  // namespace norvo
