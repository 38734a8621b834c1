/*
 * Fatal stops for a misused reply handler: two name the operation, but a moved-from handler has
 * lost the state that held its name.
 */
#include "Platform/FSKit/ReplyHandler.h"

#include "Platform/Base/Fatal.h"

namespace FSKit::detail {

void replyHandlerCalledTwice(const std::string& operation) {
    Base::fatalError("Reply handler of " + operation + " called more than once");
}

void replyHandlerDropped(const std::string& operation) {
    Base::fatalError("Reply handler of " + operation + " released without being called");
}

void replyHandlerEmpty() {
    Base::fatalError("Reply handler called after it was moved from");
}

}  // namespace FSKit::detail
