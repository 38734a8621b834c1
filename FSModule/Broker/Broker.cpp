/*
 * Gives each broker failure a fixed string literal, so reading the text allocates nothing and
 * cannot throw.
 */
#include "FSModule/Broker/Broker.h"

namespace ZKBroker {

const char* BrokerError::what() const noexcept {
    switch (case_) {
        case overridden: return "Error Domain=ZKBroker.Broker.Error Code=0";
        case timeout: return "Error Domain=ZKBroker.Broker.Error Code=1";
    }
    return "Error Domain=ZKBroker.Broker.Error";
}

}  // namespace ZKBroker
