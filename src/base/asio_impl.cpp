// The non-template parts of Asio and Beast, compiled here once instead of inline in every
// file that includes their headers (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION are set for the whole build).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
