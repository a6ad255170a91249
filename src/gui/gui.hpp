// The graphical front end: the window toolkit, the window application and its icon.
#pragma once

#include "gui/frame.hpp"
#include "gui/icon.hpp"
#include "gui/window.hpp"
