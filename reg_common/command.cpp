#include "reg_common.hpp"
