#pragma once
// The OSC UDP listener.
namespace pellix {

class OscServer {};

}  // namespace pellix
