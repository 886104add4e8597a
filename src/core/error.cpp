/*
 * Error values wrap shared immutable Reps. Identity is the Rep pointer, which every copy shares.
 */
#include "core/error.h"

namespace core {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

bool Error::Is(const Error& target) const {
  // Walks the whole cause chain, so the depth of wrapping does not matter.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace core
