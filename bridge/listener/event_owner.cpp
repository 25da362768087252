/*
 * Supplies the owner base's destructor and a request handler that does nothing.
 */
#include "bridge/listener/event_owner.h"

CEventOwner::~CEventOwner() = default;

int CEventOwner::OnHttpEvent(std::string /*rawUrl*/, std::string /*body*/) { return 0; }
