/*
 * Implements the error values as chains of immutable shared nodes: New makes a node with no cause,
 * and Wrap or WrapText makes a node that points at its cause. Is walks that chain and compares
 * node addresses, never text.
 */
#include "internal/pkg/customErrors/error.h"

namespace customErrors {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string_view msg) {
  std::string text(msg);
  text += ": ";
  text += cause.Text();
  return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; any non-empty chain fails to match it.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

const Error& ErrResultWithoutValue() {
  // Function-local: a Result may be built during another file's static initialisation.
  static const Error err = Error::New("result without a value");
  return err;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace customErrors
