#pragma once
// The HTTP poller.
namespace pellix {

class HttpPoller {};

}  // namespace pellix
