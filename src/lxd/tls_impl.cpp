// Asio's TLS stream, compiled here once (see base/asio_impl.cpp): only the daemon's
// connections speak TLS.
#include <boost/asio/ssl/impl/src.hpp>
