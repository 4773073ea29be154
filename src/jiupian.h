#ifndef JIUPIAN_H
#define JIUPIAN_H

#include <opencv2/core.hpp>

#endif // JIUPIAN_H
