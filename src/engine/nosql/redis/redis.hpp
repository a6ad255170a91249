// The Redis engine as the rest of the program reaches it.
#pragma once

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/grids.hpp"
#include "engine/nosql/redis/keys.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/values.hpp"
