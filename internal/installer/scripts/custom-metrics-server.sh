#!/bin/bash
# Custom metrics server: serves the host-name identifier metric.
