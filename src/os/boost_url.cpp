// Boost.URL's library compiled into this program, where no built Boost library is at hand
// (Windows builds).
#include <boost/url/src.hpp>
