#pragma once
// OSC output over UDP with argument conversion.
namespace pellix {

class OscSettings {};

}  // namespace pellix
