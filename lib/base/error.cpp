/*
 * Builds and inspects error chains. A message error owns a shared, constant errNode holding its
 * text and its cause, while a sentinel is only a pointer; Is walks the causes until it meets that
 * pointer or runs out of nodes.
 */
#include "lib/base/error.hpp"

#include <ostream>

namespace lib {

struct errNode {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  Error e;
  e.node = std::make_shared<const errNode>(errNode{std::move(text), Error()});
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  // The cause's text is copied here, before the cause itself is moved into the new node.
  text += cause.Text();
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e;
  e.node = std::make_shared<const errNode>(errNode{std::move(text), std::move(cause)});
  return e;
}

bool Error::Is(const Sentinel& s) const {
  if (kind == &s) return true;
  return node != nullptr && node->cause.Is(s);
}

Error Error::Cause() const { return node != nullptr ? node->cause : Error(); }

std::string Error::Text() const {
  if (kind != nullptr) return std::string(kind->text);
  if (node != nullptr) return node->text;
  return {};
}

void PrintTo(const Error& e, std::ostream* os) {
  if (!e) {
    *os << "ok";
    return;
  }
  *os << "error: " << e.Text();
}

void printOkPrefix(std::ostream* os) { *os << "ok: "; }

}  // namespace lib
