// The compiled parts of Asio and Beast (their reactor, scheduler, error
// categories, HTTP parser, WebSocket framing, deflate): every target that uses
// them links this one unit instead of compiling them again in each of its own
// translation units. Users are built with the *_SEPARATE_COMPILATION macros,
// which corvala_asio carries.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
