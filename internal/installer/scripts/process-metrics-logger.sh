#!/bin/bash
# Writes process information as JSON lines for the collector's file-log receiver.
