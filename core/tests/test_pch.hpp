// The test suite's precompiled header: the core's, plus GoogleTest and the networking the service stand-ins use.
#pragma once

#include "pch.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
