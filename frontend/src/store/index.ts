import { combineReducers, configureStore } from '@reduxjs/toolkit';
import { useDispatch, useSelector } from 'react-redux';
import auth from './authSlice';
import bulkUpload from './bulkUploadSlice';
import locks from './locksSlice';
import print from './printSlice';
import scanner from './scannerSlice';
import settings from './settingsSlice';
import sync from './syncSlice';
import { createTrayListener } from './tray';

export const rootReducer = combineReducers({
  auth,
  sync,
  locks,
  settings,
  bulkUpload,
  print,
  scanner,
});

export type RootState = ReturnType<typeof rootReducer>;

export function makeStore(preloadedState?: Partial<RootState>) {
  return configureStore({
    reducer: rootReducer,
    preloadedState,
    middleware: (getDefault) => getDefault().prepend(createTrayListener()),
  });
}

export type AppStore = ReturnType<typeof makeStore>;
export type AppDispatch = AppStore['dispatch'];

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();
