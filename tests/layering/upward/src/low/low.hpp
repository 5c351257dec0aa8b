#pragma once
// Reaches up: the layering check must refuse this.
#include "high/high.hpp"
